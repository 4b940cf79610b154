// Preloaded into the core tests under qemu-aarch64, whose every CPU model
// has PMULL: the process then sees a CPU without it, so that the run-time
// choice of the NEON kernel without PMULL is tested too. The real answer is
// asked for and only the PMULL bit is taken away.
#include <asm/hwcap.h>
#include <dlfcn.h>
#include <sys/auxv.h>

extern "C" unsigned long getauxval(unsigned long type) {
    using Getauxval = unsigned long (*)(unsigned long);
    const auto real = reinterpret_cast<Getauxval>(dlsym(RTLD_NEXT, "getauxval"));
    const unsigned long value = real(type);
    return type == AT_HWCAP ? value & ~static_cast<unsigned long>(HWCAP_PMULL) : value;
}
