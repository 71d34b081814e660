#include "support/loop_points.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace kedro::testing {
namespace {

std::map<std::string, std::size_t>& totals() {
    static std::map<std::string, std::size_t> counted;
    return counted;
}

// Written once the tests have run, by the test program alone: a child it forks ends by
// _exit and never gets here.
class LoopPointsReport : public ::testing::Environment {
public:
    void TearDown() override {
        const char* path = std::getenv("KEDRO_LOOP_POINTS");
        if (path == nullptr || *path == '\0' || totals().empty()) return;
        std::string lines;
        for (const auto& [loop, count] : totals()) lines += loop + " " + std::to_string(count) + "\n";
        // One write in append mode: the test programs that ctest runs side by side share the file.
        if (std::FILE* file = std::fopen(path, "a")) {
            std::fwrite(lines.data(), 1, lines.size(), file);
            std::fclose(file);
        }
    }
};

::testing::Environment* const kReport = ::testing::AddGlobalTestEnvironment(new LoopPointsReport);

}  // namespace

void countPoint(const std::string& loop) { ++totals()[loop]; }

}  // namespace kedro::testing
