// The jsonpath command-line tool: output and exit statuses.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace {

// status is the tool's exit code, or -1 when popen fails or the process did not exit normally.
struct ToolRun {
    int status;
    std::string output;  // standard output and error together
};

// Wraps the text in single quotes for the shell. Each embedded quote becomes '\'' (close, escaped
// quote, reopen), so it's turns into 'it'\''s'.
std::string quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

ToolRun run_tool(const std::string& arguments) {
    // TC_JSONPATH_TOOL names the tool binary. 2>&1 merges standard error into the pipe so that
    // error messages can be checked too.
    const std::string command = quote(TC_JSONPATH_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, ""};
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    // pclose returns a wait status, which WIFEXITED and WEXITSTATUS decode.
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Each test gets its own temporary directory, named from the run's random seed and the test name.
// TearDown removes it again.
class Tool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("jsonpath-tool-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string& name, const std::string& content) {
        const auto path = dir_ / name;
        std::ofstream(path) << content;
        return path.string();
    }

    std::filesystem::path dir_;
};

// Results print as one JSON array, indented by two spaces and with non-ASCII text kept. An empty
// selection still exits 0 and prints [].
TEST_F(Tool, PrintsValuesOrPathsAsOneArray) {
    const std::string file = write("doc.json", R"({"a": [1, {"b": "ж"}], "c": {"b": 2.5}})");
    ToolRun run = run_tool(quote("$..b") + " " + quote(file));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "[\n  \"ж\",\n  2.5\n]\n");
    run = run_tool("--paths " + quote("$..b") + " " + quote(file));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "[\n  \"$['a'][1]['b']\",\n  \"$['c']['b']\"\n]\n");
    run = run_tool(quote("$.nothing") + " " + quote(file));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "[]\n");
}

TEST_F(Tool, ReportsBadExpressionsFilesAndUsage) {
    const std::string good = write("good.json", "[1]");
    const std::string bad = write("bad.json", "[1,");
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    // Status 2 covers a bad expression and bad usage. Status 3 covers a file that cannot be read
    // or parsed, including a directory given as the file.
    const std::vector<Case> cases = {
        {quote("$[") + " " + quote(good), 2, "position 2"},
        {quote("$[?length(@)]") + " " + quote(good), 2, "must be compared"},
        {quote("$") + " " + quote(bad), 3, "bad.json"},
        {quote("$") + " " + quote((dir_ / "missing.json").string()), 3, "cannot read"},
        {quote("$") + " " + quote(dir_.string()), 3, "jsonpath:"},
        {quote("$"), 2, "usage"},
        {"--frobnicate " + quote("$") + " " + quote(good), 2, "unknown option"},
    };
    for (const Case& c : cases) {
        const ToolRun run = run_tool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments << ": " << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.arguments << ": " << run.output;
    }
}

}  // namespace
