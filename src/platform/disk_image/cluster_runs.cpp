#include "platform/disk_image/cluster_runs.h"

namespace kedro {

namespace {

// The number at `at`, which moves past it.
std::uint32_t numberAt(const std::string& text, std::size_t& at) {
    std::uint64_t n = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && n <= 0xFFFFFFFF) {
        n = n * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
    }
    return n > 0xFFFFFFFF ? 0 : static_cast<std::uint32_t>(n);
}

}  // namespace

std::vector<ClusterRun> clusterRunsIn(const std::string& output) {
    std::vector<ClusterRun> runs;
    // A DOS name holds no '<': the runs begin at the first.
    for (std::size_t at = output.find('<'); at != std::string::npos; at = output.find('<', at)) {
        ++at;
        ClusterRun run;
        run.first = run.last = numberAt(output, at);
        if (at < output.size() && output[at] == '-') {
            ++at;
            run.last = numberAt(output, at);
        }
        if (at < output.size() && output[at] == '>' && run.first != 0 && run.first <= run.last) runs.push_back(run);
    }
    return runs;
}

}  // namespace kedro
