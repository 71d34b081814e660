// kedro-samples: writes a synthetic loader file and server file that belong together.
//
//   kedro-samples LOADER SERVER [--loader-length N] [--os-offset N] [--tail-length N]
//                 [--links N] [--server-level N] [--loader-level N] [--type TEXT]
//                 [--last-next N] [--head N] [--reloc2 N]
//
// By default the loader is of a higher level than the one in the server file, so an
// exchange asks nothing; --server-level 2 or more makes it ask.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sample_maker/sample_maker.h"

using kedro::samples::LoaderSample;
using kedro::samples::ServerSample;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: kedro-samples LOADER SERVER [--loader-length N] [--os-offset N] [--tail-length N]\n"
                     "                     [--links N] [--server-level N] [--loader-level N] [--type TEXT]\n"
                     "                     [--last-next N] [--head N] [--reloc2 N]\n");
        return 2;
    }
    LoaderSample loader;
    ServerSample server;
    std::size_t links = server.linkNodes.size();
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
        else {
            std::fprintf(stderr, "kedro-samples: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    // Nodes spread evenly over the tail, behind the OS image header.
    server.linkNodes.clear();
    if (links > 0) {
        const std::size_t room = server.tailLength > 512 ? server.tailLength - 512 : 0;
        const std::size_t step = room / links;
        if (step < 8) {
            std::fprintf(stderr, "kedro-samples: the tail is too short for %zu links\n", links);
            return 2;
        }
        for (std::size_t i = 0; i < links; ++i) server.linkNodes.push_back(static_cast<std::uint32_t>(512 + i * step));
    }
    try {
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
