// Memory, processor and disk figures sampled from /proc fixtures and the file system.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "services/system_resources.hpp"

namespace tc {
namespace {

namespace fs = std::filesystem;

// proc_dir selects one fixture directory that stands in for /proc. The disk figures are read for
// the source tree's file system. A zero cpu_interval takes both CPU readings back to back without
// waiting.
ResourceSources fixture(const std::string& name) {
    ResourceSources sources;
    sources.proc_dir = fs::path(TC_SOURCE_DIR) / "tests/fixtures/proc" / name;
    sources.root = TC_SOURCE_DIR;
    sources.cpu_interval = std::chrono::milliseconds(0);
    return sources;
}

// Returns the message of a std::runtime_error, or "<no failure>" when nothing is thrown. Any other
// exception type passes through and fails the test.
std::string failure_of(const std::function<void()>& sample) {
    try {
        sample();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "<no failure>";
}

// The 1e-6 tolerance absorbs binary rounding; 66.67 * 100 is not exactly 6667.
bool has_two_decimals_at_most(double value) {
    double scaled = value * 100.0;
    return std::fabs(scaled - std::round(scaled)) < 1e-6;
}

TEST(SystemResources, Memory) {
    struct Case {
        const char* fixture;
        std::uint64_t total, available, used;
        double percent;
    };
    // The fixtures give kB, and results are in bytes (×1024). "normal": used = 3000 − 1000 = 2000
    // kB, and 2000/3000 = 66.666… rounds to 66.67.
    const Case cases[] = {
        {"normal", 3000 * 1024, 1000 * 1024, 2000 * 1024, 66.67},
        {"no-memavailable", 4096 * 1024, 1024 * 1024, 3072 * 1024, 75.0},  // MemFree stands in
        {"zero-total", 0, 0, 0, 0.0},
        {"available-above-total", 1000 * 1024, 1500 * 1024, 0, 0.0},
    };
    for (const auto& c : cases) {
        MemoryResourceStatus m = build_memory_resource_status(fixture(c.fixture));
        EXPECT_EQ(m.total, c.total) << c.fixture;
        EXPECT_EQ(m.available, c.available) << c.fixture;
        EXPECT_EQ(m.used, c.used) << c.fixture;
        EXPECT_DOUBLE_EQ(m.percent, c.percent) << c.fixture;
    }
}

TEST(SystemResources, SamplingFailures) {
    const std::pair<const char*, const char*> memory_cases[] = {
        {"no-available", "Unable to determine available memory from /proc/meminfo"},
        {"no-memtotal", "MemTotal missing from /proc/meminfo"},
    };
    // Each missing field has its own message.
    for (const auto& [name, text] : memory_cases) {
        EXPECT_EQ(failure_of([&] { build_memory_resource_status(fixture(name)); }), text) << name;
    }
    // A first line that is not the cpu line, a line with too few fields and unparseable numbers
    // all share one message.
    for (const char* name : {"stat-not-cpu", "stat-short", "stat-garbled"}) {
        EXPECT_EQ(failure_of([&] { build_cpu_resource_status(fixture(name)); }),
                  "Unable to read CPU usage from /proc/stat")
            << name;
    }
    // A missing file fails too; no partial figures come back.
    EXPECT_NE(failure_of([] { build_cpu_resource_status(fixture("no-such-dir")); }), "<no failure>");
    // A CPU failure makes the whole collection throw instead of returning memory and disk alone.
    EXPECT_NE(failure_of([] { collect_system_resources(fixture("stat-short")); }), "<no failure>");
}

TEST(SystemResources, CpuSamples) {
    const fs::path dir = fs::path(TC_SOURCE_DIR) / "tests/fixtures/proc";
    // idle is idle + iowait (850) and total is the sum of the line's fields (1000).
    CpuSample full = read_cpu_sample(dir / "normal/stat");
    EXPECT_EQ(full.idle, 850u);  // idle + I/O wait
    EXPECT_EQ(full.total, 1000u);
    // A line without an iowait field still parses; idle is then the idle field alone.
    CpuSample short_line = read_cpu_sample(dir / "stat-no-iowait/stat");
    EXPECT_EQ(short_line.idle, 40u);
    EXPECT_EQ(short_line.total, 100u);

    struct Case {
        CpuSample first, second;
        double percent;
    };
    // percent = 100 × (1 − Δidle/Δtotal), rounded. Examples: Δ50/Δ100 gives 50; Δ1/Δ3 gives
    // 66.666… → 66.67; a fall in idle counts as Δidle 0 → 100. A fall in total, or equal totals,
    // gives 0. Δidle 150 against Δtotal 100 is limited to 0.
    const Case cases[] = {
        {{850, 1000}, {850, 1000}, 0.0},   // equal totals
        {{850, 1000}, {900, 1100}, 50.0},
        {{850, 1000}, {851, 1003}, 66.67},
        {{850, 1000}, {850, 1100}, 100.0},
        {{850, 1000}, {800, 1100}, 100.0},  // idle went back: counts as no idle time
        {{850, 1000}, {900, 900}, 0.0},     // total went back: no change
        {{850, 1000}, {1000, 1100}, 0.0},   // more idle than total: limited to 0
    };
    for (const auto& c : cases) {
        double percent = cpu_percent_between(c.first, c.second);
        EXPECT_DOUBLE_EQ(percent, c.percent) << c.second.idle << "/" << c.second.total;
        EXPECT_GE(percent, 0.0);
        EXPECT_LE(percent, 100.0);
    }
    // Two readings of an unchanged file: no time passed.
    EXPECT_EQ(build_cpu_resource_status(fixture("normal")).percent, 0.0);
}

TEST(SystemResources, RoundPercent) {
    const std::pair<double, double> cases[] = {
        {66.666666, 66.67}, {33.333333, 33.33}, {99.999, 100.0}, {0.004, 0.0}, {0.0, 0.0}, {100.0, 100.0},
        {12.5, 12.5},
    };
    // Rounds to two decimals: 99.999 becomes 100.0 and 0.004 becomes 0.0.
    for (const auto& [value, rounded] : cases) EXPECT_DOUBLE_EQ(round_percent(value), rounded) << value;
}

TEST(SystemResources, CollectedFiguresAreConsistent) {
    SystemResourcesStatus status = collect_system_resources(fixture("normal"));
    EXPECT_EQ(status.memory.total, 3000u * 1024);
    EXPECT_EQ(status.cpu.percent, 0.0);
    const DiskResourceStatus& disk = status.disk;
    EXPECT_GT(disk.total, 0u);
    // Only an upper bound is checked, so used + free may fall short of total.
    EXPECT_LE(disk.used + disk.free, disk.total);
    EXPECT_GE(disk.percent, 0.0);
    EXPECT_LE(disk.percent, 100.0);
    EXPECT_TRUE(has_two_decimals_at_most(disk.percent)) << disk.percent;
    // Two-decimal rounding moves the percent by at most 0.005 from used/total.
    EXPECT_NEAR(disk.percent, 100.0 * static_cast<double>(disk.used) / static_cast<double>(disk.total), 0.005);

    // The figures keep their member order, and percents are numbers with a fraction.
    const std::string text = json_io::dump(status.to_json(), -1);
    // Only the text before "disk" is compared, because the disk figures depend on the machine.
    // 3000 kB × 1024 = 3072000 bytes.
    EXPECT_EQ(text.substr(0, text.find("\"disk\"")),
              R"({"memory":{"total":3072000,"used":2048000,"available":1024000,"percent":66.67},)"
              R"("cpu":{"percent":0.0},)");
    // A nonexistent root makes the disk reading throw. Only the message's prefix is fixed; rfind
    // with start 0 tests that prefix.
    EXPECT_EQ(failure_of([] {
                  ResourceSources sources = fixture("normal");
                  sources.root = "/no/such/file/system";
                  build_disk_resource_status(sources);
              }).rfind("Cannot read file system statistics", 0),
              0u);
}

}  // namespace
}  // namespace tc
