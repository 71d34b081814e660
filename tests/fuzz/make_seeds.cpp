// Writes the fuzzer's seed inputs from the sample maker: sound pairs and near misses.
#include <cstdio>
#include <string>

#include "sample_maker/sample_maker.h"

using namespace kedro::samples;

namespace {

// A seed: the answer, no fault (or the one given), the loader's length, then the two files.
void writeSeed(const std::string& folder, const std::string& name, char answer, const LoaderSample& loader,
               const ServerSample& server, std::uint8_t faultAt = 0, std::uint8_t faultKind = 0) {
    const Bytes l = makeLoader(loader);
    const Bytes s = makeServer(server);
    Bytes seed{static_cast<std::uint8_t>(answer), faultAt, faultKind};
    for (int i = 0; i < 4; ++i) seed.push_back(static_cast<std::uint8_t>(l.size() >> (8 * i)));
    seed.insert(seed.end(), l.begin(), l.end());
    seed.insert(seed.end(), s.begin(), s.end());
    writeFile(folder + "/" + name, seed);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    LoaderSample loader;
    loader.length = 4200;
    ServerSample server;
    server.osImageOffset = 4100;
    server.tailLength = 3000;
    server.linkNodes = {300, 1000, 2000};
    writeSeed(folder, "sound", 'y', loader, server);

    ServerSample asks = server;
    asks.loaderLevel = loader.loaderLevel;
    writeSeed(folder, "asks", 'y', loader, asks);
    writeSeed(folder, "refused", 'n', loader, asks);

    ServerSample loops = server;
    loops.lastNext = loops.absolute(1000);
    writeSeed(folder, "loops", 'y', loader, loops);

    LoaderSample shorter = loader;
    shorter.length = 4096;
    ServerSample zeroNext = server;
    zeroNext.osImageOffset = 4500;
    writeSeed(folder, "shift-negative", 'y', shorter, zeroNext);

    LoaderSample dosv = loader;
    dosv.version = {4, 10, 3};
    ServerSample old = server;
    old.osVersion = {4, 2, 0};
    old.cprPosition.reset();
    writeSeed(folder, "permitted-pair", 'y', dosv, old);

    // A fault in the copy and one among the links and names at the end.
    writeSeed(folder, "fault-early", 'y', loader, server, 20, 0);
    writeSeed(folder, "fault-late", 'y', loader, server, 40, 1);
    return 0;
}
