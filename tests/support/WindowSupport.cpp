/*
 * Lets tests drive the window with nobody at the screen. A test queues answers and runs a command
 * on the form; each dialog takes the next answer, while message boxes and conversions are recorded
 * for later checks. The fixture ties these to a temporary work folder through the global WorkDir.
 */
#include "support/WindowSupport.h"

#include <QApplication>

#include <stdexcept>

namespace pixvane::test {

bool ScriptedUserInterface::Execute(TFileDialog& dialog, QWidget*) {
    ++dialogsShown;
    // Copied before the answer is filled in, so the record shows what the program proposed.
    dialogs.push_back(dialog);
    if (answers.empty()) throw std::logic_error("a dialog was shown that the test did not expect");
    const std::string answer = answers.front();
    answers.pop_front();
    if (answer.empty()) return false;
    dialog.FileName = QString::fromStdString(answer);
    return true;
}

void ScriptedUserInterface::ShowError(const QString& text, QWidget*) {
    // Stays true once set, whatever later boxes find.
    busyAtABox = busyAtABox || QApplication::overrideCursor();
    errors.push_back(text);
}
void ScriptedUserInterface::ShowWarning(const QString& text, QWidget*) {
    busyAtABox = busyAtABox || QApplication::overrideCursor();
    warnings.push_back(text);
}

bool ScriptedUserInterface::AskKeepOthers(const QString& text, QWidget*) {
    busyAtABox = busyAtABox || QApplication::overrideCursor();
    keepQuestions.push_back(text);
    return keepOthers;
}

void RecordingMagick::Convert(const TArgumentList& arguments) {
    calls.push_back(arguments);
    const int index = static_cast<int>(calls.size()) - 1;
    // A failing call is recorded but not converted. With failAtCall = 1 the first call passes and
    // the second throws; without a failMessage none does.
    if (!failMessage.empty() && (failAtCall < 0 || failAtCall == index)) throw std::runtime_error(failMessage);
    if (duringConvert) duringConvert();
    real_.Convert(arguments);
}

void RecordingMagick::Expect(const std::vector<TArgumentList>& lists) {
    announced.push_back(lists);
    real_.Expect(lists);
}

void WindowFixture::SetUp() {
    fs::create_directories(dir.Path() / "tmp_image");
    // Set before RecordingMagick is made, since its real service is built from WorkDir. Work()
    // appends names directly, hence the slash.
    WorkDir = (dir.Path() / "tmp_image").string() + "/";
    auto recording = std::make_unique<RecordingMagick>();
    magick = recording.get();
    form = std::make_unique<TFormMain>(std::move(recording), ui);
}

void WindowFixture::TearDown() {
    form.reset();
    WorkDir.clear();
}

void WindowFixture::LoadSource(const std::string& file) {
    ui->answers.push_back(file);
    form->Run([this] { form->ButtonLoadImageClick(); });
    ASSERT_TRUE(ui->errors.empty()) << ui->errors.front().toStdString();
    ASSERT_FALSE(form->ImageMain->Picture().Empty());
}

}  // namespace pixvane::test
