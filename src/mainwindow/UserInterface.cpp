/*
 * Carries the program's questions to the person through Qt dialogs and brings the answers back. A
 * TFileDialog passes through ConfigureDialog, which fills the Qt dialog, then exec, then
 * TakeChoice, which writes the chosen name and filter back into it. Both ends build their filter
 * list with QtNameFilters from the same string, so a position in that list means the same item
 * before and after. The message boxes block until they are closed.
 */
#include "mainwindow/UserInterface.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QMessageBox>
#include <QRegularExpression>

namespace pixvane {

QStringList QtNameFilters(const QString& filter) {
    const QStringList parts = filter.split('|');
    QStringList result;
    // Parts go in pairs, so a last description without patterns is dropped and an empty filter
    // gives no items. "Icons|*.ico;*.cur|All|*.*" becomes "Icons (*.ico *.cur)" and "All (*)".
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
        // "*.*" asks for every file; here many have no dot.
        patterns.replaceInStrings(QRegularExpression("^\\*\\.\\*$"), "*");
        result << parts[i] + " (" + patterns.join(' ') + ")";
    }
    return result;
}

void ConfigureDialog(QFileDialog& box, const TFileDialog& dialog) {
    box.setAcceptMode(dialog.kind == TFileDialog::Kind::Save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // AnyFile accepts a name that does not exist yet, for opening as well as saving, so the caller
    // must cope with a missing file.
    box.setFileMode(QFileDialog::AnyFile);
    // The descriptions carry their own patterns where they show any.
    box.setOptions(QFileDialog::DontConfirmOverwrite | QFileDialog::HideNameFilterDetails);
    const QStringList filters = QtNameFilters(dialog.Filter);
    box.setNameFilters(filters);
    // FilterIndex counts from 1, the list from 0; an index outside the list leaves Qt's own
    // selection.
    if (dialog.FilterIndex >= 1 && dialog.FilterIndex <= filters.size())
        box.selectNameFilter(filters[dialog.FilterIndex - 1]);
    if (!dialog.FileName.isEmpty()) box.selectFile(dialog.FileName);
    // Names are told apart by case here: a typed name gets the extension
    // as files carry it, in lower case.
    box.setDefaultSuffix(dialog.DefaultExt.toLower());
    if (!dialog.Title.isEmpty()) box.setWindowTitle(dialog.Title);
}

void TakeChoice(const QFileDialog& box, TFileDialog& dialog) {
    dialog.FileName = box.selectedFiles().value(0);
    // With the details hidden, Qt gives the chosen filter without its
    // patterns: compare descriptions.
    auto description = [](const QString& filter) {
        const qsizetype open = filter.lastIndexOf(" (");
        return filter.endsWith(')') && open > 0 ? filter.left(open) : filter;
    };
    const QString chosen = description(box.selectedNameFilter());
    const QStringList filters = QtNameFilters(dialog.Filter);
    dialog.FilterIndex = 1;
    for (qsizetype i = 0; i < filters.size(); ++i) {
        // "Icons (*.ico)" and plain "Icons" both compare as "Icons". The first match wins, and
        // without one the index stays 1.
        if (filters[i] == box.selectedNameFilter() || description(filters[i]) == chosen) {
            dialog.FilterIndex = static_cast<int>(i) + 1;
            break;
        }
    }
}

bool TQtUserInterface::Execute(TFileDialog& dialog, QWidget* owner) {
    QFileDialog box(owner);
    ConfigureDialog(box, dialog);
    // Returning before TakeChoice keeps the settings as they were when the person cancels.
    if (box.exec() != QDialog::Accepted || box.selectedFiles().isEmpty()) return false;
    TakeChoice(box, dialog);
    return true;
}

void TQtUserInterface::ShowError(const QString& text, QWidget* owner) {
    QMessageBox box(QMessageBox::Critical, "Pixvane", text, QMessageBox::Ok, owner);
    box.exec();
}

void TQtUserInterface::ShowWarning(const QString& text, QWidget* owner) {
    QMessageBox box(QMessageBox::Warning, "Pixvane", text, QMessageBox::Ok, owner);
    box.exec();
}

std::unique_ptr<QMessageBox> KeepOthersBox(const QString& text, QWidget* owner) {
    constexpr qsizetype ShownLines = 16;
    const QStringList lines = text.split('\n');
    QString shown = text;
    // A text of 20 lines shows its first 16 and "... and 4 more lines"; one of 16 or fewer is
    // shown whole, without details.
    if (lines.size() > ShownLines)
        shown = lines.mid(0, ShownLines).join('\n') +
                QString("\n    ... and %1 more lines (\"Show Details...\" lists them all)").arg(lines.size() - ShownLines);
    auto box = std::make_unique<QMessageBox>(QMessageBox::Information, "Pixvane", shown, QMessageBox::Ok, owner);
    if (lines.size() > ShownLines) box->setDetailedText(text);
    // Created without a parent: setCheckBox hands it to the box, which deletes it, so its state
    // must be read while the box lives.
    auto* keep = new QCheckBox("Keep other entries");
    keep->setChecked(true);
    box->setCheckBox(keep);
    return box;
}

bool TQtUserInterface::AskKeepOthers(const QString& text, QWidget* owner) {
    const std::unique_ptr<QMessageBox> box = KeepOthersBox(text, owner);
    box->exec();
    return box->checkBox()->isChecked();
}

}  // namespace pixvane
