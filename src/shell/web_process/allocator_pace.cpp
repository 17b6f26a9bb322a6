/*
 * Finds the allocator's period variable by symbol name, vets its ELF entry, then its current
 * value, before overwriting it.
 */
#include "shell/web_process/allocator_pace.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cmath>

namespace orvanta::shell {

bool pace_allocator(volatile double* period, double ms) {
  if (period == nullptr) return false;
  const double now = *period;
  // NaN compares false against both bounds, so only isfinite stops it.
  if (!std::isfinite(now) || now < 1 || now > 60000) return false;
  *period = ms;
  return true;
}

bool pace_own_allocator(double ms) {
  void* address = dlsym(RTLD_DEFAULT, kAllocatorPeriodSymbol);
  if (address == nullptr) return false;
  Dl_info info{};
  void* entry = nullptr;
  // dlsym yields a bare address; the symbol entry fetched here supplies the type and size.
  if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return false;
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  if (ELF64_ST_TYPE(symbol->st_info) != STT_OBJECT || symbol->st_size != sizeof(double)) return false;
  return pace_allocator(static_cast<volatile double*>(address), ms);
}

}  // namespace orvanta::shell
