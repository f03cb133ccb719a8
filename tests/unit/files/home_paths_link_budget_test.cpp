// A loop of links uses up the links a walk may follow; links met after that stay in the
// result unfollowed. Anything that walks the result later follows them afresh, so a link out of
// the home after a loop must be refused, as it is without the loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "services/files/home_paths.hpp"
#include "../utils/temp_dir.hpp"

namespace tc::files {
namespace {

namespace fs = std::filesystem;

struct BudgetCase {
    const char* name;
    const char* text;
    bool refused;  // by both resolutions
};

class LinkBudgetTest : public ::testing::TestWithParam<BudgetCase> {
protected:
    void SetUp() override {
        const fs::path home = tmp_.path() / "home";
        fs::create_directories(home / "a");
        fs::create_directories(tmp_.path() / "outside");
        fs::create_symlink("loop2", home / "loop1");
        fs::create_symlink("loop1", home / "loop2");
        fs::create_symlink("/", home / "root");
        fs::create_symlink("../outside", home / "out");
        fs::create_symlink("a", home / "in");
        root_.emplace(home);
    }
    tc::testing::TempDir tmp_;
    std::optional<HomeRoot> root_;
};

bool link_budget_refused(const std::function<fs::path()>& resolve) {
    try {
        resolve();
        return false;
    } catch (const http::HttpError& error) {
        EXPECT_EQ(error.status, 403);
        return true;
    }
}

TEST_P(LinkBudgetTest, LinksAfterALoopStillCount) {
    const BudgetCase& c = GetParam();
    EXPECT_EQ(link_budget_refused([&] { return root_->resolve_path(c.text); }), c.refused) << c.text;
    EXPECT_EQ(link_budget_refused([&] { return root_->resolve_path_preserve_symlink(c.text); }), c.refused) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Table, LinkBudgetTest,
                         ::testing::Values(BudgetCase{"LinkToRoot", "loop1/../root", true},
                                           BudgetCase{"BelowLinkToRoot", "loop1/../root/etc", true},
                                           BudgetCase{"LinkOut", "loop1/../out", true},
                                           BudgetCase{"MissingBelowLinkOut", "loop1/../out/x/y", true},
                                           BudgetCase{"LinkIn", "loop1/../in", false},
                                           BudgetCase{"MissingBelowLinkIn", "loop1/../in/new", false},
                                           BudgetCase{"BelowTheLoop", "loop1/x", false}),
                         [](const ::testing::TestParamInfo<BudgetCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tc::files
