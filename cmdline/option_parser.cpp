#include "cmdline/option_parser.h"

#include "lib/strings.h"

#include "cmdline/options.h"
#include "cmdline/video_request.h"
#include "core/entry.h"
#include "core/memory.h"
#include "lib/text.h"

namespace zimg {

namespace {

void apply_efi_items(const char* list) {
    // "nochunk" and "nosoftreserve" are set afresh by every "efi" option; the others change
    // only when their item is present.
    no_chunk = comma_list_contains(list, "nochunk") ? 1 : 0;
    if (comma_list_contains(list, "novamap")) no_virtual_map = 1;
    no_soft_reserve = comma_list_contains(list, "nosoftreserve") ? 1 : 0;
    if (comma_list_contains(list, "disable_early_pci_dma")) pci_dma_quiesce_requested = 1;
    if (comma_list_contains(list, "no_disable_early_pci_dma")) pci_dma_quiesce_requested = 0;
    if (comma_list_contains(list, "debug")) console_log_level = 10;
}

// Unknown names, and the options that need a value given without one, are passed over.
void apply_option(const char* parameter, const char* value) {
    if (strcmp(parameter, "nokaslr") == 0) {
        kaslr_disabled = 1;
    } else if (strcmp(parameter, "quiet") == 0) {
        console_log_level = 3;
    } else if (strcmp(parameter, "noinitrd") == 0) {
        no_initrd = 1;
    } else if (strcmp(parameter, "mem_encrypt") == 0) {
        if (value == nullptr) return;
        if (comma_list_contains(value, "on"))
            mem_encrypt_request = 1;
        else if (comma_list_contains(value, "off"))
            mem_encrypt_request = -1;
    } else if (strcmp(parameter, "efi") == 0) {
        if (value != nullptr) apply_efi_items(value);
    } else if (strcmp(parameter, "video") == 0) {
        if (value != nullptr && strncmp(value, "efifb:", 6) == 0) parse_efifb_options(value + 6);
    }
}

}  // namespace

EFI_STATUS parse_command_line_options(const char* command_line) {
    if (command_line == nullptr) return EFI_SUCCESS;

    // The splitter writes into the text, and the command line goes to the kernel unchanged:
    // work on a copy.
    uint64_t length = strnlen(command_line, COMMAND_LINE_PARSE_LIMIT);
    char* copy = nullptr;
    EFI_STATUS status = system_table->BootServices->AllocatePool(EfiLoaderData, length + 1, reinterpret_cast<void**>(&copy));
    if (status != EFI_SUCCESS) return status;
    memmove(copy, command_line, length);
    copy[length] = 0;

    char* cursor = skip_leading_whitespace(copy);
    while (*cursor != 0) {
        char* parameter = nullptr;
        char* value = nullptr;
        cursor = extract_next_parameter(cursor, &parameter, &value);
        if (value == nullptr && strcmp(parameter, "--") == 0) break;
        apply_option(parameter, value);
    }

    (void)system_table->BootServices->FreePool(copy);
    return EFI_SUCCESS;
}

}  // namespace zimg
