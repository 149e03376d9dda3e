// The ZIP writer's settings as the benches take them: SZ_BENCH_ZIP_LEVEL, SZ_BENCH_ZIP_LAZY,
// SZ_BENCH_ZIP_DEPTH, SZ_BENCH_ZIP_NICE, SZ_BENCH_ZIP_PASSES, SZ_BENCH_ZIP_LAZY_DEPTH and
// SZ_BENCH_ZIP_PART_KIB try others than the library's.
#pragma once

#include <cstdlib>
#include <type_traits>

#include "zip_writer.hpp"

namespace sz::bench {

inline ZipOptions ZipSettingsFromEnvironment() {
    ZipOptions options;
    auto take = [](const char* name, auto& field) {
        if (const char* value = std::getenv(name)) {
            field = static_cast<std::remove_reference_t<decltype(field)>>(
                std::strtoul(value, nullptr, 10));
        }
    };
    take("SZ_BENCH_ZIP_LEVEL", options.level);
    take("SZ_BENCH_ZIP_LAZY", options.lazy_level);
    take("SZ_BENCH_ZIP_DEPTH", options.search_depth);
    take("SZ_BENCH_ZIP_NICE", options.nice_length);
    take("SZ_BENCH_ZIP_PASSES", options.passes);
    take("SZ_BENCH_ZIP_LAZY_DEPTH", options.lazy_depth);
    if (const char* kib = std::getenv("SZ_BENCH_ZIP_PART_KIB")) {
        options.part_size = size_t{std::strtoul(kib, nullptr, 10)} << 10;
    }
    return options;
}

}  // namespace sz::bench
