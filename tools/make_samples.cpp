// kedro-samples: writes a synthetic loader file and server file that belong together.
//
//   kedro-samples LOADER SERVER [--loader-length N] [--os-offset N] [--tail-length N]
//                 [--links N] [--server-level N] [--loader-level N] [--type TEXT]
//                 [--last-next N] [--head N] [--reloc2 N] [--link-step N] [--shuffle SEED]
//
// By default the loader is of a higher level than the one in the server file, so an
// exchange asks nothing; --server-level 2 or more makes it ask. The links lie --link-step bytes
// apart, or spread evenly over the tail; --shuffle visits the same nodes in a random order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "sample_maker/sample_maker.h"

using kedro::samples::LoaderSample;
using kedro::samples::ServerSample;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: kedro-samples LOADER SERVER [--loader-length N] [--os-offset N] [--tail-length N]\n"
                     "                     [--links N] [--server-level N] [--loader-level N] [--type TEXT]\n"
                     "                     [--last-next N] [--head N] [--reloc2 N] [--link-step N] [--shuffle SEED]\n");
        return 2;
    }
    LoaderSample loader;
    ServerSample server;
    std::size_t links = server.linkNodes.size();
    std::size_t linkStep = 0;
    std::optional<std::uint32_t> shuffleSeed;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const char* value = argv[i + 1];
        const auto number = std::strtoull(value, nullptr, 0);
        if (option == "--loader-length") loader.length = number;
        else if (option == "--os-offset") server.osImageOffset = static_cast<std::uint32_t>(number);
        else if (option == "--tail-length") server.tailLength = number;
        else if (option == "--links") links = number;
        else if (option == "--server-level") server.loaderLevel = static_cast<std::uint32_t>(number);
        else if (option == "--loader-level") loader.loaderLevel = static_cast<std::uint32_t>(number);
        else if (option == "--type") loader.typeString = server.typeString = value;
        else if (option == "--last-next") server.lastNext = static_cast<std::uint32_t>(number);
        else if (option == "--head") server.linkChainHead = static_cast<std::uint32_t>(number);
        else if (option == "--reloc2") server.relocOffset2 = static_cast<std::uint32_t>(number);
        else if (option == "--link-step") linkStep = number;
        else if (option == "--shuffle") shuffleSeed = static_cast<std::uint32_t>(number);
        else {
            std::fprintf(stderr, "kedro-samples: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    try {
        server.linkNodes = kedro::samples::chainNodes(server.tailLength, links, linkStep, shuffleSeed);
        if (!kedro::samples::writeFile(argv[1], kedro::samples::makeLoader(loader)) ||
            !kedro::samples::writeFile(argv[2], kedro::samples::makeServer(server))) {
            std::fprintf(stderr, "kedro-samples: cannot write the files\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kedro-samples: %s\n", e.what());
        return 2;
    }
    return 0;
}
