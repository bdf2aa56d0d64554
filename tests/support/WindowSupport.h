// Helpers of the tests that drive the window: answered dialogs, a
// recording conversion service and a window on a temporary work folder.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "mainwindow/Main.h"
#include "support/TestSupport.h"

namespace pixvane::test {

// Answers the window's dialogs from a script and records error boxes.
class ScriptedUserInterface : public IUserInterface {
public:
    std::deque<std::string> answers;  // one per dialog; "" cancels
    std::vector<QString> errors;
    std::vector<QString> warnings;
    bool busyAtABox = false;  // a box shown while the busy cursor (and its input filter) was on
    int dialogsShown = 0;
    std::vector<TFileDialog> dialogs;  // each as it was shown
    bool Execute(TFileDialog& dialog, QWidget* owner) override;
    void ShowError(const QString& text, QWidget* owner) override;
    void ShowWarning(const QString& text, QWidget* owner) override;
    std::vector<QString> keepQuestions;
    bool keepOthers = true;  // the answer to each
    bool AskKeepOthers(const QString& text, QWidget* owner) override;
};

// Records every argument list and hands it on to the real service, or
// fails with failMessage when that is set.
class RecordingMagick : public IMagickImage {
public:
    std::vector<TArgumentList> calls;
    std::string failMessage;
    int failAtCall = -1;  // 0-based call to fail; -1: use failMessage for all when set
    std::vector<std::vector<TArgumentList>> announced;
    // Called at each conversion, on the thread that runs it.
    std::function<void()> duringConvert;
    void Convert(const TArgumentList& arguments) override;
    void Expect(const std::vector<TArgumentList>& lists) override;

private:
    TMagickImage real_{true, WorkDir};
};

// A window whose work folder is a temporary one.
struct WindowFixture : ::testing::Test {
    TempDir dir;
    std::shared_ptr<ScriptedUserInterface> ui = std::make_shared<ScriptedUserInterface>();
    RecordingMagick* magick = nullptr;
    std::unique_ptr<TFormMain> form;

    void SetUp() override;
    void TearDown() override;
    std::string Work(const std::string& name) const { return WorkDir + name; }
    // Loads a picture file into ImageMain through "Load Image...".
    void LoadSource(const std::string& file);
};

}  // namespace pixvane::test
