#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dbr {

enum class MessageKind { Plain, Information, Warning, Error, Confirmation };

enum class MessageButton : uint32_t {
    None = 0,
    Ok = 1u << 0,
    Cancel = 1u << 1,
    Yes = 1u << 2,
    No = 1u << 3,
    Abort = 1u << 4,
    Retry = 1u << 5,
    Ignore = 1u << 6,
};
using MessageButtons = uint32_t;
constexpr MessageButtons operator|(MessageButton a, MessageButton b) {
    return static_cast<uint32_t>(a) | static_cast<uint32_t>(b);
}
constexpr MessageButtons Buttons(MessageButton b) {
    return static_cast<uint32_t>(b);
}

struct MessageBoxRequest {
    MessageKind kind = MessageKind::Plain;
    std::string title;
    std::string text;
    MessageButtons buttons = Buttons(MessageButton::Ok);
    MessageButton defaultButton = MessageButton::Ok;
};

std::string_view MessageButtonName(MessageButton b);

// Everything the core needs from the person at the screen. The window, the console
// of a headless run and the tests each implement it.
class OperatorInterface {
  public:
    virtual ~OperatorInterface() = default;

    // A line was appended to the run log (the log itself holds it).
    virtual void LogLineAppended(std::string_view line) = 0;
    // A modal message box; returns the button that closed it.
    virtual MessageButton ShowMessage(const MessageBoxRequest& request) = 0;
    virtual void Beep() = 0;
    virtual void Exclamation() = 0;
    virtual void SetBusyCursor(bool busy) = 0;
    // Lets the window handle its pending messages.
    virtual void ProcessMessages() = 0;
};

// Passes nothing on and keeps nothing: message boxes get their default button. For
// readers whose output nobody sees (an archive check's readers, the fuzz targets).
class SilentOperator final : public OperatorInterface {
  public:
    void LogLineAppended(std::string_view) override {}
    MessageButton ShowMessage(const MessageBoxRequest& request) override {
        return request.defaultButton;
    }
    void Beep() override {}
    void Exclamation() override {}
    void SetBusyCursor(bool) override {}
    void ProcessMessages() override {}
};

// Records every call, for tests. Message boxes are answered from a queue of answers,
// else with their default button.
class RecordingOperator : public OperatorInterface {
  public:
    enum class CallKind { LogLine, Message, Beep, Exclamation, BusyCursor, ProcessMessages };
    struct Call {
        CallKind kind;
        std::string text;  // log line, or message text
        MessageBoxRequest message;
        bool busy = false;
    };

    void LogLineAppended(std::string_view line) override;
    MessageButton ShowMessage(const MessageBoxRequest& request) override;
    void Beep() override;
    void Exclamation() override;
    void SetBusyCursor(bool busy) override;
    void ProcessMessages() override;

    std::vector<Call> calls;
    std::vector<MessageBoxRequest> messages;
    std::vector<std::string> logLines;
    int processMessagesCount = 0;
    std::deque<MessageButton> answers;
    // Called on every ProcessMessages, e.g. to let a test act "during" a wait.
    std::function<void()> onProcessMessages;

    std::vector<std::string> MessageTexts() const;
};

}  // namespace dbr
