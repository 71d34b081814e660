/*
 * Makes a loader and server sample pair, runs the exchange on them in memory, and works out
 * separately what the run should write and print. Exchange::run places the files and starts the
 * program; expectedTarget builds the matching result from the same sample descriptions.
 * operationInCleanRun performs an undisturbed run and searches its recorded operations for one
 * that fits a description.
 */
#include "support/exchange_fixture.h"

#include <gtest/gtest.h>

#include "platform/paths.h"

namespace kedro::testing {

// Each byte is widened before its shift, so a top byte of 0x80 or more stays unsigned. Bytes 78 56
// 34 12 give 0x12345678. The caller must ensure that position + 3 lies inside the bytes.
std::uint32_t le32At(const Bytes& bytes, std::size_t position) {
    return static_cast<std::uint32_t>(bytes[position]) | (static_cast<std::uint32_t>(bytes[position + 1]) << 8) |
           (static_cast<std::uint32_t>(bytes[position + 2]) << 16) |
           (static_cast<std::uint32_t>(bytes[position + 3]) << 24);
}

// Both files are made afresh from their descriptions, so changes by an Exchange's editLoader or
// editServer do not show in the result.
Bytes expectedTarget(const LoaderSample& loader, const ServerSample& server) {
    const Bytes loaderBytes = samples::makeLoader(loader);
    const Bytes serverBytes = samples::makeServer(server);
    Bytes target = loaderBytes;
    target.insert(target.end(), serverBytes.begin() + server.osImageOffset, serverBytes.end());
    const auto length = static_cast<std::uint32_t>(loaderBytes.size());
    // Unsigned on purpose of the sum: with a loader of 1000 bytes and a tail from 1500, the shift
    // wraps to 2^32 - 500, and position 1600 still moves to 1100.
    const std::uint32_t shift = length - server.osImageOffset;
    const auto move = [shift](std::uint32_t p) { return p == 0 ? 0 : p + shift; };

    // The fields have the same offsets in both records, but each record starts 4 bytes past its
    // own file's herePosition.
    const std::size_t serverRecord = server.herePosition + 4;
    const std::size_t record = loader.herePosition + 4;
    samples::putLe32(target, record + 20, length);
    // Positions are read from the server's bytes, since the target holds the loader's record here.
    // Fields 24, 32 and 44 are positions and move; 28 and 36 are plain values and do not.
    samples::putLe32(target, record + 24, move(le32At(serverBytes, serverRecord + 24)));
    samples::putLe32(target, record + 28, server.plainValue1);
    samples::putLe32(target, record + 32, move(le32At(serverBytes, serverRecord + 32)));
    samples::putLe32(target, record + 36, server.plainValue2);
    samples::putLe32(target, record + 44, move(le32At(serverBytes, serverRecord + 44)));
    // Each node of the sample's chain now lies `shift` further on and points at the moved
    // position of its successor; a zero link stays zero.
    for (const std::uint32_t node : server.linkNodes) {
        // Nodes count from the start of the tail, and the link lies 4 bytes into a node: length
        // 1000 and node 32 give 1036. The link is changed in place, so a node listed twice would
        // move twice.
        const std::size_t at = length + node + 4;
        samples::putLe32(target, at, move(le32At(target, at)));
    }
    return target;
}

std::string pathsShown(const std::string& server, const std::string& loader) {
    return "\n  Server File: " + server + "\n  Loader File: " + loader + "\n\n";
}

std::string successText(const std::string& loaderName, const std::string& serverBase) {
    return "\n\n  The new Loader file " + loaderName +
           " has been successfully installed.\n  The original Server file has been renamed to " + serverBase +
           ".OLD.\n\n";
}

std::string typesAndLevels(const std::string& loaderLevel, const std::string& serverLevel,
                           const std::string& loaderType, const std::string& serverType) {
    return "  Loader file: type " + loaderType + ", level " + loaderLevel + "\n  Server file: type " + serverType +
           ", level " + serverLevel + "\n";
}

std::string questionAsked(const std::string& loaderLevel, const std::string& serverLevel) {
    return "\a  WARNING: The Server File contains a loader that is the same or newer\n"
           "           than the Loader File you are attempting to swap in!\n\n" +
           typesAndLevels(loaderLevel, serverLevel) + "  Do you want to continue anyway (y/n)? ";
}

void Exchange::place() {
    loaderBytes = samples::makeLoader(loader);
    serverBytes = samples::makeServer(server);
    // Edits come before the files are placed, so the kept bytes and the platform's agree. An unset
    // function is skipped.
    if (editLoader) editLoader(loaderBytes);
    if (editServer) editServer(serverBytes);
    platform.putFile(kLoader, loaderBytes);
    platform.putFile(kServer, serverBytes);
}

int Exchange::run(std::vector<std::string> arguments) {
    // Both files are made again on each run, so direct changes to loaderBytes or serverBytes are
    // lost; use the edit functions.
    place();
    return runExchange(platform, arguments);
}

std::size_t operationInCleanRun(const Operation& operation) {
    return operationInCleanRun(operation, [](Exchange&) {});
}

std::size_t operationInCleanRun(const Operation& operation, const std::function<void(Exchange&)>& setUp) {
    Exchange clean;
    setUp(clean);
    clean.run();
    const MemoryPlatform& platform = clean.platform;
    for (std::size_t i = 0; i < platform.operationCount(); ++i) {
        // The recorded number is a length of output, so this cut leaves just what was printed
        // before operation i.
        const std::string printed = platform.output().substr(0, platform.outputBeforeOperations()[i]);
        if (platform.operations()[i] == operation.name &&
            (operation.file.empty() || platform.operationFiles()[i] == systemPath(operation.file)) &&
            (operation.at < 0 || platform.operationPositions()[i] == operation.at) &&
            printed.find(operation.printedBefore) != std::string::npos) {
            // Index 0 becomes number 1, which leaves 0 to mean that nothing matched.
            return i + 1;
        }
    }
    ADD_FAILURE() << "no operation " << operation.name << " of " << operation.file << " in a clean run";
    return 0;
}

}  // namespace kedro::testing
