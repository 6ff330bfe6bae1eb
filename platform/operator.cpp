/*
 * Names the message buttons and implements the operator that records calls. Each call is added to
 * one list in order of arrival; log lines and message requests are also kept in lists of their
 * own, so a test can look at either the sequence or the contents.
 */
#include "platform/operator.h"

namespace dbr {

// None and combinations of several buttons give an empty string.
std::string_view MessageButtonName(MessageButton b) {
    switch (b) {
        case MessageButton::Ok:
            return "OK";
        case MessageButton::Cancel:
            return "Cancel";
        case MessageButton::Yes:
            return "Yes";
        case MessageButton::No:
            return "No";
        case MessageButton::Abort:
            return "Abort";
        case MessageButton::Retry:
            return "Retry";
        case MessageButton::Ignore:
            return "Ignore";
        case MessageButton::None:
            break;
    }
    return "";
}

void RecordingOperator::LogLineAppended(std::string_view line) {
    logLines.emplace_back(line);
    calls.push_back(Call{CallKind::LogLine, std::string(line), {}, false});
}

MessageButton RecordingOperator::ShowMessage(const MessageBoxRequest& request) {
    messages.push_back(request);
    calls.push_back(Call{CallKind::Message, request.text, request, false});
    // Answers are used up front first and are not checked against the buttons the request offers.
    if (!answers.empty()) {
        MessageButton b = answers.front();
        answers.pop_front();
        return b;
    }
    return request.defaultButton;
}

void RecordingOperator::Beep() {
    calls.push_back(Call{CallKind::Beep, {}, {}, false});
}

void RecordingOperator::Exclamation() {
    calls.push_back(Call{CallKind::Exclamation, {}, {}, false});
}

void RecordingOperator::SetBusyCursor(bool busy) {
    calls.push_back(Call{CallKind::BusyCursor, {}, {}, busy});
}

void RecordingOperator::ProcessMessages() {
    // Counted and recorded before the callback runs, so the callback sees this call included, and
    // calls it makes are recorded after it.
    ++processMessagesCount;
    calls.push_back(Call{CallKind::ProcessMessages, {}, {}, false});
    if (onProcessMessages)
        onProcessMessages();
}

std::vector<std::string> RecordingOperator::MessageTexts() const {
    std::vector<std::string> out;
    for (const auto& m : messages)
        out.push_back(m.text);
    return out;
}

}  // namespace dbr
