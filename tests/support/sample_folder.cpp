/*
 * Makes the sample pair from its settings, writes it to the temporary folder and runs programs
 * there; newServer() works from the same settings, so they must not change after write().
 */
#include "support/sample_folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/exchange_fixture.h"

namespace kedro::testing {

void SampleFolder::write() {
    loaderBytes = samples::makeLoader(loader);
    serverBytes = samples::makeServer(server);
    // serverName may name a subfolder, which has to exist before the file is written.
    std::filesystem::create_directories(std::filesystem::path(folder / serverName).parent_path());
    ASSERT_TRUE(samples::writeFile(folder / "LOADER.EXE", loaderBytes));
    ASSERT_TRUE(samples::writeFile(folder / serverName, serverBytes));
}

ProcessResult SampleFolder::runIn(const std::string& program, const std::vector<std::string>& arguments,
                                  const ProcessOptions& options) const {
    return runProcess(program, arguments, folder.path, "", options);
}

std::string SampleFolder::newServer() const { return asText(expectedTarget(loader, server)); }

}  // namespace kedro::testing
