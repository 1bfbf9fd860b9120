// ConOut (also StdErr) and ConIn. ConOut keeps each OutputString call as its own piece;
// ConIn reads scripted keys, each readable from a chosen virtual time on.
#include "firmware/service.h"

namespace fakefw {

// Records console output and plays back scripted keys. install_console fills the protocol structs
// with captureless lambdas, which reach the shared state through fw(), then registers the
// protocols and points the system table at them. OutputString appends to console_pieces_, which
// console_text joins; push_key queues into keys_, from which ReadKeyStroke takes a key once clock_
// has reached its time.
std::string FakeFirmware::console_text() const {
    std::u16string all;
    for (const auto& p : console_pieces_) all += p;
    return to_utf8(all);
}

// Drops a carriage return only when a line feed follows directly, so "a\r\nb\r" becomes "a\nb\r".
std::string FakeFirmware::console_lines() const {
    std::string text = console_text();
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Keeps keys_ sorted by time, which key_ready relies on when it looks at the front alone. Keys
// with equal times stay in push order: with keys at 5 and 9 queued, another at 5 goes between
// them.
void FakeFirmware::push_key(CHAR16 unicode_char, UINT16 scan_code, uint64_t at_100ns) {
    Key k{{scan_code, unicode_char}, at_100ns};
    auto it = keys_.begin();
    while (it != keys_.end() && it->at <= at_100ns) ++it;
    keys_.insert(it, k);
}

bool FakeFirmware::key_ready() const { return !keys_.empty() && keys_.front().at <= clock_; }

void FakeFirmware::install_console() {
    // One mode means mode 0 is the only valid number, which QueryMode and SetMode enforce.
    con_out_mode_.MaxMode = 1;
    con_out_mode_.Mode = 0;
    con_out_mode_.Attribute = 0x07;
    con_out_mode_.CursorVisible = 1;
    con_out_.Mode = &con_out_mode_;
    con_out_.Reset = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.Reset");
        return EFI_SUCCESS;
    };
    con_out_.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16* text) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.OutputString");
        if (!text) return EFI_INVALID_PARAMETER;
        fw().console_pieces_.emplace_back(text);
        return EFI_SUCCESS;
    };
    con_out_.TestString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, CHAR16*) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.TestString");
        return EFI_SUCCESS;
    };
    con_out_.QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns, UINTN* rows) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.QueryMode");
        if (mode != 0) return EFI_UNSUPPORTED;
        if (columns) *columns = 80;
        if (rows) *rows = 25;
        return EFI_SUCCESS;
    };
    con_out_.SetMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.SetMode");
        return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    };
    con_out_.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN attribute) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.SetAttribute");
        fw().con_out_mode_.Attribute = static_cast<INT32>(attribute);
        return EFI_SUCCESS;
    };
    con_out_.ClearScreen = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.ClearScreen");
        return EFI_SUCCESS;
    };
    con_out_.SetCursorPosition = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN, UINTN) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.SetCursorPosition");
        return EFI_SUCCESS;
    };
    con_out_.EnableCursor = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN visible) -> EFI_STATUS {
        FAKEFW_ENTER("ConOut.EnableCursor");
        fw().con_out_mode_.CursorVisible = visible;
        return EFI_SUCCESS;
    };

    con_in_.Reset = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) -> EFI_STATUS {
        FAKEFW_ENTER("ConIn.Reset");
        return EFI_SUCCESS;
    };
    con_in_.ReadKeyStroke = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, EFI_INPUT_KEY* key) -> EFI_STATUS {
        FAKEFW_ENTER("ConIn.ReadKeyStroke");
        if (!key) return EFI_INVALID_PARAMETER;
        // A key scheduled for later counts as absent and stays queued; the front key is removed
        // only after it has been copied out.
        if (!fw().key_ready()) return EFI_NOT_READY;
        *key = fw().keys_.front().key;
        fw().keys_.erase(fw().keys_.begin());
        return EFI_SUCCESS;
    };
    // This event is owned here and not by events_, so find_event tests for it separately and
    // CloseEvent does not find it. is_wait_for_key makes event_ready ask key_ready instead of the
    // signaled flag, so the event stays ready until the due key is read.
    wait_for_key_storage_ = std::make_unique<Event>();
    wait_for_key_storage_->type = EVT_NOTIFY_WAIT;
    wait_for_key_storage_->tpl = TPL_NOTIFY;
    wait_for_key_storage_->notify = nullptr;
    wait_for_key_storage_->context = nullptr;
    wait_for_key_storage_->is_wait_for_key = true;
    wait_for_key_ = wait_for_key_storage_.get();
    con_in_.WaitForKey = wait_for_key_;

    con_out_handle_ = install(nullptr, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL::guid, &con_out_);
    con_in_handle_ = install(nullptr, EFI_SIMPLE_TEXT_INPUT_PROTOCOL::guid, &con_in_);
    st_.ConOut = &con_out_;
    st_.ConsoleOutHandle = con_out_handle_;
    // StdErr shares ConOut's protocol and handle, so text written to either lands in
    // console_pieces_ in call order.
    st_.StdErr = &con_out_;
    st_.StandardErrorHandle = con_out_handle_;
    st_.ConIn = &con_in_;
    st_.ConsoleInHandle = con_in_handle_;
}

}  // namespace fakefw
