#include "swap/install.h"

#include "platform/paths.h"

namespace kedro {

namespace {

void closeIfOpen(Platform& platform, Handle& handle) {
    if (handle == kNoHandle) return;
    platform.close(handle);
    handle = kNoHandle;
}

}  // namespace

void closeOpenFiles(Run& run) {
    closeIfOpen(run.platform, run.job.targetHandle);
    closeIfOpen(run.platform, run.job.serverHandle);
    closeIfOpen(run.platform, run.job.loaderHandle);
}

int installServerFile(Run& run) {
    SwapJob& job = run.job;
    Platform& platform = run.platform;

    // Nothing is renamed before the new file is on stable storage.
    if (platform.flush(job.targetHandle) != 0) {
        run.print("\a\n\n  Error flushing target file " + job.targetPath + " : " + platform.errorText() + "\n");
        closeOpenFiles(run);
        return 1;
    }
    closeIfOpen(platform, job.targetHandle);
    closeIfOpen(platform, job.loaderHandle);
    closeIfOpen(platform, job.serverHandle);

    const PathParts server = splitPath(job.serverPath);
    // Paths keep their case here, so "server.old" is a backup too: never back it up over itself.
    if (!equalsIgnoringAsciiCase(server.extension, ".OLD")) {
        const std::string backupPath = mergePath(server.drive, server.directory, server.baseName, ".OLD");
        if (platform.rename(job.serverPath, backupPath) != 0) {
            // An earlier backup is in the way: it goes, and the rename is tried once more.
            platform.remove(backupPath);
            if (platform.rename(job.serverPath, backupPath) != 0) {
                run.print("\a\n\n  Error renaming Server file " + job.serverPath + " to " + backupPath + "\n");
                return 1;
            }
        }
    }
    if (platform.rename(job.targetPath, job.serverPath) != 0) {
        run.print("\a\n\n  Error renaming file " + job.targetPath + " to " + job.serverPath + "\n");
        run.print("    The new Server file name is " + job.targetPath + ". Rename to " + server.baseName +
                  ".EXE to execute.\n\n");
        return 1;
    }
    // The renames themselves must survive a power cut once success is reported.
    platform.flushDirectoryOf(job.serverPath);

    const PathParts loader = splitPath(job.loaderPath);
    run.print("\n\n  The new Loader file " + loader.baseName + loader.extension +
              " has been successfully installed.\n  The original Server file has been renamed to " +
              server.baseName + ".OLD.\n\n");
    return 0;
}

}  // namespace kedro
