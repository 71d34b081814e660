// The damage check of a FAT volume: every chain a call uses walked (bounded), held against
// its file's size and told apart from every other, before the call changes anything.
#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/disk_image/fat_volume_state.h"

namespace kedro {

// A chain already in `sound` is copied out with no walk. One walked here is not recorded, because
// a walk alone cannot show that nothing else links into it; vouchFor() records it once that is
// tested.
int FatVolume::State::chainOf(std::uint32_t first, Chain& chain) {
    const auto known = sound.find(first);
    if (known != sound.end()) {
        chain = known->second;
        return 0;
    }
    return walkChain(fat, g, first, chain, problem);
}

int FatVolume::State::fileChain(const FatEntry& entry, Chain& chain, bool& has) {
    has = entry.firstCluster != 0;
    // Size and first cluster must both be zero or both be set. An empty file passes with `has`
    // false and `chain` untouched.
    if (entry.size == 0 || entry.firstCluster == 0) {
        return entry.size == 0 && entry.firstCluster == 0 ? 0 : damaged(FatProblem::SizeDisagrees);
    }
    if (const int error = chainOf(entry.firstCluster, chain)) return error;
    // Rounded up to whole clusters: with clusters of 2048 bytes, a file of 5000 needs 7047 / 2048
    // = 3. Widening to 64 bits first keeps a size near 4 GiB from wrapping.
    const std::uint64_t expected = (std::uint64_t{entry.size} + g.clusterBytes() - 1) / g.clusterBytes();
    return chain.length == expected ? 0 : damaged(FatProblem::SizeDisagrees);
}

int FatVolume::State::vouchFor(std::vector<Chain> chains) {
    // Two paths through one folder bring its chain twice, which would look like two chains
    // crossing. Sorting puts equal first clusters side by side, as std::unique needs.
    std::sort(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) { return a.first < b.first; });
    chains.erase(std::unique(chains.begin(), chains.end(), [](const Chain& a, const Chain& b) { return a.first == b.first; }),
                 chains.end());
    // Both lists point into `chains`, which must not change from here on.
    std::vector<const Chain*> all, unknown;
    for (const Chain& chain : chains) {
        all.push_back(&chain);
        if (sound.find(chain.first) == sound.end()) unknown.push_back(&chain);
    }
    // Known chains are compared too, since a new one may run into them; only the unknown ones need
    // the search of the FAT.
    if (chainsOverlap(all)) return damaged(FatProblem::ChainsCross);
    bool crossed = false;
    if (const int error = linkedFromElsewhere(fat, unknown, crossed)) return error;
    if (crossed) return damaged(FatProblem::ChainsCross);
    // Recorded only after both tests, so a failure leaves `sound` as it was.
    for (const Chain* chain : unknown) sound.emplace(chain->first, *chain);
    return 0;
}

void FatVolume::State::addFolders(const FatLocated& at, std::vector<Chain>& chains) {
    for (const FatFolder& folder : at.folders) {
        if (folder.cluster != 0) chains.push_back(folder.chain);
    }
}

int FatVolume::State::entryAt(const DosPath& path, FatLocated& at, bool withChain, Chain* chainOut, std::vector<Chain>* later) {
    if (path.empty()) return EINVAL;
    if (const int error = locate(path, path.size() - 1, at)) return error;
    std::vector<Chain> chains;
    addFolders(at, chains);
    if (at.found && withChain) {
        Chain chain;
        bool has = false;
        // A folder skips fileChain(), which would refuse a size of zero beside a first cluster
        // that is set.
        if (at.entry.isFolder()) {
            if (at.entry.firstCluster == 0) return damaged(FatProblem::FolderLoops);
            if (const int error = chainOf(at.entry.firstCluster, chain)) return error;
            has = true;
        } else if (const int error = fileChain(at.entry, chain, has)) {
            return error;
        }
        if (has) chains.push_back(chain);
        if (chainOut) *chainOut = chain;
    }
    // Chains handed over are not yet tested for crossings; the caller must still pass them to
    // vouchFor().
    if (later) {
        later->insert(later->end(), std::make_move_iterator(chains.begin()), std::make_move_iterator(chains.end()));
    } else if (const int error = vouchFor(std::move(chains))) {
        return error;
    }
    // ENOENT comes last, so the folders on the way are vouched for or handed over even where the
    // last name is missing.
    return at.found ? 0 : ENOENT;
}

int FatVolume::State::folderOf(const DosPath& path, FatLocated& at) {
    if (const int error = locate(path, path.size(), at)) return error;
    std::vector<Chain> chains;
    addFolders(at, chains);
    return vouchFor(std::move(chains));
}

int FatVolume::check(const std::vector<DosPath>& paths, bool withNeighbours) {
    State& s = *state_;
    if (s.stale()) return fail(ESTALE);
    // The check before an exchange, whose room is asked next: the free counts come in the
    // same pass over the FAT.
    if (withNeighbours) s.fat.countInNextPass();
    std::vector<Chain> chains;
    for (const DosPath& path : paths) {
        FatLocated at;
        // The empty path is the root, which entryAt() refuses with EINVAL. Its chains are added
        // again after folderOf() so that they are compared with the other paths' chains.
        if (path.empty()) {
            if (const int error = s.folderOf(path, at)) return fail(error);
            State::addFolders(at, chains);
            continue;
        }
        // Walked here, vouched for together below: one pass over the FAT for them all.
        const int error = s.entryAt(path, at, true, nullptr, &chains);
        // For a path of three names, three folders (the root and two below it) mean that only the
        // last name is missing, and its neighbours are still checked. Fewer mean that a folder on
        // the way is missing, so the path is passed over.
        if (error == ENOTDIR || (error == ENOENT && at.folders.size() != path.size())) continue;
        if (error != 0 && error != ENOENT) return fail(error);
        if (!withNeighbours) continue;
        int walked = 0;
        // The visitor can only ask to stop, so its error leaves through `walked`. The named entry
        // is met again here; vouchFor() drops the repeat.
        const int scanned = s.scan(at.folders.back(), [&](std::size_t, const std::uint8_t* raw) {
            const FatEntry entry = s.entryOf(raw);
            Chain chain;
            bool has = false;
            if (entry.isFolder()) {
                // A folder that names the root would send a walk round for ever.
                if (entry.firstCluster == 0) {
                    walked = s.damaged(FatProblem::FolderLoops);
                    return true;
                }
                walked = s.chainOf(entry.firstCluster, chain);
                has = true;
            } else {
                walked = s.fileChain(entry, chain, has);
            }
            if (walked == 0 && has) chains.push_back(std::move(chain));
            return walked != 0;
        });
        if (scanned != 0) return fail(scanned);
        if (walked != 0) return fail(walked);
    }
    return fail(s.vouchFor(std::move(chains)));
}

}  // namespace kedro
