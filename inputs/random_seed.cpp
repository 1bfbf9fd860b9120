// The random-seed table. The "RandomSeed" variable is consumed: its bytes are used only once
// it has been deleted, so that the same seed never feeds two boots.
#include "inputs/random_seed.h"

#include "console/console.h"
#include "core/entry.h"
#include "core/memory.h"
#include "core/services.h"
#include "zimg/protocols/rng.h"

namespace zimg {

namespace {

constexpr uint32_t rng_seed_size = 32;

void warn_retaining_earlier_seed(const random_seed_table* earlier) {
    if (earlier != nullptr) (void)print_log_message(LOG_WARN "WARNING: Retaining bootloader-supplied seed only");
}

}  // namespace

EFI_STATUS install_random_seed_table() {
    EFI_BOOT_SERVICES* boot = system_table->BootServices;
    EFI_RUNTIME_SERVICES* runtime = system_table->RuntimeServices;

    EFI_RNG_PROTOCOL* rng = nullptr;
    const EFI_STATUS locate_status = locate_protocol(&rng);
    if (locate_status != EFI_SUCCESS) rng = nullptr;

    UINTN probed_size = 0;
    (void)runtime->GetVariable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, nullptr, &probed_size, nullptr);
    if (rng == nullptr && probed_size == 0) return locate_status == EFI_SUCCESS ? EFI_NOT_FOUND : locate_status;

    random_seed_table* earlier = static_cast<random_seed_table*>(find_configuration_table(RANDOM_SEED_TABLE_GUID));
    const uint32_t earlier_size =
        earlier != nullptr && earlier->seed_size <= RANDOM_SEED_MERGE_LIMIT ? earlier->seed_size : 0;

    // The capacity is a signed 32-bit quantity; one that does not fit asks for more than any
    // pool holds instead of wrapping to a small block.
    const uint64_t rng_part = rng != nullptr ? rng_seed_size : 0;
    const bool fits = probed_size <= INT32_MAX && rng_part + probed_size + earlier_size <= INT32_MAX;
    const uint64_t capacity = fits ? rng_part + probed_size + earlier_size : 0;
    const uint64_t block_size = fits ? sizeof(random_seed_table) + capacity : UINT64_MAX;

    random_seed_table* table = nullptr;
    EFI_STATUS status = boot->AllocatePool(EfiACPIReclaimMemory, block_size, reinterpret_cast<void**>(&table));
    if (status != EFI_SUCCESS) {
        (void)print_log_message(LOG_WARN "WARNING: Failed to allocate memory for RNG seed.\n");
        warn_retaining_earlier_seed(earlier);
        return status;
    }

    uint64_t gathered = 0;
    if (rng != nullptr) {
        EFI_RNG_ALGORITHM raw = EFI_RNG_ALGORITHM_RAW;
        status = rng->GetRNG(rng, &raw, rng_seed_size, table->seed_bytes);
        if (status == EFI_UNSUPPORTED) status = rng->GetRNG(rng, nullptr, rng_seed_size, table->seed_bytes);
        if (status == EFI_SUCCESS) gathered = rng_seed_size;
    }

    if (probed_size > 0) {
        uint8_t* destination = table->seed_bytes + gathered;
        UINTN read_size = probed_size;
        status = runtime->GetVariable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, nullptr, &read_size, destination);
        // The variable cannot hold more than the probe said; a larger report is not believed.
        if (read_size > probed_size) read_size = probed_size;
        if (status == EFI_SUCCESS) status = runtime->SetVariable(u"RandomSeed", &RANDOM_SEED_TABLE_GUID, 0, 0, nullptr);
        if (status == EFI_SUCCESS)
            gathered += read_size;
        else
            (void)memset(destination, 0, read_size);  // a seed that may be read again is never used
    }

    if (gathered != 0) {
        if (earlier_size > 0) {
            (void)memmove(table->seed_bytes + gathered, earlier->seed_bytes, earlier_size);
            gathered += earlier_size;
        }
        table->seed_size = static_cast<uint32_t>(gathered);
        status = boot->InstallConfigurationTable(&RANDOM_SEED_TABLE_GUID, table);
        if (status == EFI_SUCCESS) {
            // The merged seed lives on in the new table only.
            if (earlier_size > 0) {
                (void)memset(earlier->seed_bytes, 0, earlier_size);
                (void)boot->FreePool(earlier);
            }
            return EFI_SUCCESS;
        }
    }

    (void)memset(table, 0, block_size);
    (void)boot->FreePool(table);
    (void)print_log_message(LOG_WARN "WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
    warn_retaining_earlier_seed(earlier);
    return status;
}

}  // namespace zimg
