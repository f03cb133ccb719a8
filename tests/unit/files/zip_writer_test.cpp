// The ZIP writer's records where sizes and counts outgrow the classic format: checked by
// two independent readers (unzip and Python's zipfile).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "services/files/zip_writer.hpp"

namespace tc::files {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return output + (status == 0 ? "" : "\n[exit " + std::to_string(status) + "]");
}

fs::path write_archive(const std::string& name, const std::string& bytes) {
    const fs::path path = fs::temp_directory_path() / ("tc-zip-writer-" + std::to_string(::getpid()) + "-" + name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(ZipWriterTest, ManyEntriesAndZip64SizesReadBack) {
    std::string out;
    ZipWriter writer(out);
    // More entries than the classic end record can count.
    constexpr int COUNT = 70000;
    for (int i = 0; i < COUNT; ++i) {
        const std::string content = "entry " + std::to_string(i) + "\n";
        writer.begin_entry("d/" + std::to_string(i) + ".txt", 0640, 1700000000, content.size());
        writer.write(content);
        writer.end_entry();
    }
    // An entry announced near 4 GiB gets ZIP64 sizes from its local header on.
    writer.begin_entry("big é.bin", 0600, 1700000000, 0xF0000000ull);
    writer.write(std::string(100000, 'x'));
    writer.end_entry();
    writer.finish();

    const fs::path archive = write_archive("many.zip", out);
    EXPECT_NE(run("unzip -tq " + archive.string()).find("No errors detected"), std::string::npos);
    const std::string checked = run(
        "python3 -c \"import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); l=z.infolist(); "
        "assert z.testzip() is None; b=l[-1]; "
        "print(len(l), b.filename, b.file_size, oct(b.external_attr >> 16), l[0].filename, oct(l[0].external_attr >> 16), "
        "z.read('d/69999.txt').decode().strip())\" " + archive.string());
    EXPECT_EQ(checked, "70001 big é.bin 100000 0o100600 d/0.txt 0o100640 entry 69999\n");
    fs::remove(archive);
}

}  // namespace
}  // namespace tc::files
