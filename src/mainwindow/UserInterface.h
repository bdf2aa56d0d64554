// What the window asks of the person using it: file names from the file
// dialogs, and acknowledgement of error boxes. The window goes through this
// interface so that tests can answer for the person.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QFileDialog;
class QMessageBox;
class QWidget;

namespace pixvane {

// A file dialog's settings and what it remembers between uses.
struct TFileDialog {
    enum class Kind { Open, Save };
    Kind kind = Kind::Open;
    QString Filter;      // "Description|*.a;*.b|..."
    QString DefaultExt;  // appended to a typed name that has none
    QString FileName;    // offered next time; the chosen file after Execute
    int FilterIndex = 1; // 1-based item of Filter, chosen last time
    QString Title;       // what the dialog is for, as its window says
};

class IUserInterface {
public:
    virtual ~IUserInterface() = default;
    // Shows the dialog; false when the person cancels.
    virtual bool Execute(TFileDialog& dialog, QWidget* owner) = 0;
    virtual void ShowError(const QString& text, QWidget* owner) = 0;
    // A box with the warning icon: the command did its work, with a catch.
    virtual void ShowWarning(const QString& text, QWidget* owner) = 0;
    // A box that tells what a dropped icon holds beyond the slots, with a
    // "Keep other entries" check box, ticked at first; its state at OK.
    virtual bool AskKeepOthers(const QString& text, QWidget* owner) = 0;
};

// The box AskKeepOthers shows, not yet shown: a long list (an icon of
// hundreds of images) goes into its details, which scroll, so that the
// box fits any screen.
std::unique_ptr<QMessageBox> KeepOthersBox(const QString& text, QWidget* owner);

class TQtUserInterface : public IUserInterface {
public:
    bool Execute(TFileDialog& dialog, QWidget* owner) override;
    void ShowError(const QString& text, QWidget* owner) override;
    void ShowWarning(const QString& text, QWidget* owner) override;
    bool AskKeepOthers(const QString& text, QWidget* owner) override;
};

// The items of a "Description|patterns|..." filter as Qt name filters, in
// the same order: "Description (*.a *.b)".
// "*.*" becomes "*", which also shows files without a dot.
QStringList QtNameFilters(const QString& filter);

// What Execute does before and after the dialog runs: the dialog set up
// from the settings, and the settings updated from the person's choice.
void ConfigureDialog(QFileDialog& box, const TFileDialog& dialog);
void TakeChoice(const QFileDialog& box, TFileDialog& dialog);

}  // namespace pixvane
