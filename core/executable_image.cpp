// The inflated payload was written as data; before the processor fetches it as instructions the
// code region must reach the point of coherency and the instruction cache must forget stale
// lines. The firmware's page protections are then made to match what the image holds.
#include "core/executable_image.h"

#include "arch/arch.h"
#include "console/console.h"
#include "core/services.h"
#include "image/payload.h"
#include "zimg/protocols/memory_attribute.h"

namespace zimg {

namespace {

constexpr uint64_t CTR_IDC = 1ull << 28;

constexpr uint64_t field(uint64_t value, unsigned low, unsigned width) { return (value >> low) & ((1ull << width) - 1); }

// IDC says cleaning to the point of unification is not needed for instruction fetches to see
// data writes; a hierarchy without a level of coherence, or without any level of unification,
// has nothing to clean to.
bool data_cache_cleaning_needed(uint64_t ctr) {
    if (ctr & CTR_IDC) return false;
    const uint64_t clidr = arch::read_clidr_el1();
    const uint64_t louis = field(clidr, 21, 3);
    const uint64_t loc = field(clidr, 24, 3);
    const uint64_t louu = field(clidr, 27, 3);
    if (loc == 0) return false;
    if (louu == 0 && louis == 0) return false;
    return true;
}

}  // namespace

void prepare_image_for_execution(uint64_t base, uint64_t size) {
    // The code region lies inside the image; a code size word larger than the image (a broken
    // container) must not reach memory that belongs to someone else.
    const uint64_t code_size = image_code_size() < size ? image_code_size() : size;

    const uint64_t ctr = arch::read_ctr_el0();
    if (data_cache_cleaning_needed(ctr)) {
        // The code region is a multiple of 64 KiB, and so of every line size: whole lines only.
        const uint64_t line = 4ull << field(ctr, 16, 4);
        uint64_t cursor = base;
        uint64_t remaining = code_size;
        while (remaining >= line) {
            remaining -= line;
            arch::clean_invalidate_dcache_line(cursor);
            cursor += line;
        }
        arch::data_synchronization_barrier();
    }
    arch::invalidate_icache_all();
    arch::data_synchronization_barrier();
    arch::instruction_synchronization_barrier();

    apply_image_memory_attributes(base, static_cast<uint32_t>(size), code_size);
}

void apply_image_memory_attributes(uint64_t base, uint32_t image_size, uint64_t code_size) {
    EFI_MEMORY_ATTRIBUTE_PROTOCOL* protocol = find_protocol<EFI_MEMORY_ATTRIBUTE_PROTOCOL>();
    if (!protocol) return;

    UINT64 attributes = 0;
    EFI_STATUS status = protocol->GetMemoryAttributes(protocol, base, image_size, &attributes);
    if (status != EFI_SUCCESS) {
        print_log_message(LOG_WARN "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
        return;
    }

    status = protocol->SetMemoryAttributes(protocol, base, code_size, EFI_MEMORY_RO);
    if (status != EFI_SUCCESS) {
        print_log_message(LOG_WARN "WARNING: Failed to remap code region read-only\n");
        return;
    }

    // Either way the code ends read-only and executable and the data non-executable.
    if (attributes & EFI_MEMORY_XP) {
        status = protocol->ClearMemoryAttributes(protocol, base, code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) print_log_message(LOG_WARN "WARNING: Failed to remap code region executable\n");
    } else {
        status = protocol->SetMemoryAttributes(protocol, base + code_size, image_size - code_size, EFI_MEMORY_XP);
        if (status != EFI_SUCCESS) print_log_message(LOG_WARN "WARNING: Failed to remap data region non-executable\n");
    }
}

}  // namespace zimg
