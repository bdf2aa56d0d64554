#include "UserInterface.h"

#include <QFileDialog>
#include <QMessageBox>

namespace pixvane {

QStringList QtNameFilters(const QString& filter) {
    const QStringList parts = filter.split('|');
    QStringList result;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
        result << parts[i] + " (" + patterns.join(' ') + ")";
    }
    return result;
}

bool TQtUserInterface::Execute(TFileDialog& dialog, QWidget* owner) {
    QFileDialog box(owner);
    box.setAcceptMode(dialog.kind == TFileDialog::Kind::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    box.setFileMode(QFileDialog::AnyFile);
    // The descriptions carry their own patterns where they show any.
    box.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::HideNameFilterDetails);
    const QStringList filters = QtNameFilters(dialog.Filter);
    box.setNameFilters(filters);
    if (dialog.FilterIndex >= 1 && dialog.FilterIndex <= filters.size())
        box.selectNameFilter(filters[dialog.FilterIndex - 1]);
    if (!dialog.FileName.isEmpty()) box.selectFile(dialog.FileName);
    box.setDefaultSuffix(dialog.DefaultExt);
    if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return false;
    dialog.FileName = box.selectedFiles().first();
    dialog.FilterIndex = static_cast<int>(filters.indexOf(box.selectedNameFilter())) + 1;
    if (dialog.FilterIndex < 1) dialog.FilterIndex = 1;
    return true;
}

void TQtUserInterface::ShowError(const QString& text, QWidget* owner) {
    QMessageBox box(QMessageBox::Critical, "Pixvane", text, QMessageBox::Ok, owner);
    box.exec();
}

}  // namespace pixvane
