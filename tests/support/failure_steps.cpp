#include "support/failure_steps.h"

#include "platform/paths.h"

namespace kedro::testing {

const char* stepName(Step step) {
    switch (step) {
        case Step::Unchecked: return "unchecked";
        case Step::Lock: return "lock";
        case Step::OpenLoader: return "open loader";
        case Step::OpenServer: return "open server";
        case Step::LoaderLength: return "loader length";
        case Step::ServerLength: return "server length";
        case Step::ReadLoader: return "read loader";
        case Step::ReadServer: return "read server";
        case Step::CheckChain: return "check chain";
        case Step::CheckBackup: return "check backup";
        case Step::CreateTarget: return "create target";
        case Step::CopyLoader: return "copy loader";
        case Step::CopyServer: return "copy server";
        case Step::ReadLink: return "read link";
        case Step::WriteLink: return "write link";
        case Step::SetAttributes: return "set attributes";
        case Step::FlushTarget: return "flush target";
        case Step::KeepBackup: return "keep backup";
        case Step::Install: return "install";
        case Step::FlushFolder: return "flush folder";
    }
    return "?";
}

std::string failureMessage(Step step, const ExchangePaths& p, const std::string& reason, const std::string& name) {
    switch (step) {
        case Step::Unchecked:
        case Step::FlushFolder: return {};
        case Step::Lock:
            return "\a\n  ERROR: Folder " + p.server.substr(0, p.server.find_last_of("/\\") + 1) + " cannot be locked : " +
                   reason + "\n\n";
        case Step::OpenLoader: return "\a\n  Error opening file " + p.loader + " : " + reason + "\n\n";
        case Step::OpenServer: return "\a\n  Error opening file " + p.server + " : " + reason + "\n\n";
        case Step::LoaderLength: return "\a\n  ERROR: File " + p.loader + " is not a valid Loader file!\n\n";
        case Step::ServerLength: return "\a\n  ERROR: File " + p.server + " is not a valid Server file!\n\n";
        case Step::ReadLoader: return "\a\n  Error reading file " + p.loader + " : " + reason + "\n\n";
        case Step::ReadServer: return "\a\n  Error reading Server file " + p.server + " : " + reason + "\n\n";
        case Step::CheckChain:
            return "\a\n\n  Error reading KPX link data from Server file " + p.server + " : " + reason;
        case Step::CheckBackup: return "\a\n  ERROR: Backup name " + name + " cannot be used : " + reason + "\n\n";
        case Step::CreateTarget: return "\a\n  Error creating target file " + p.target + " : " + reason + "\n\n";
        case Step::CopyLoader:
            return "\a\n\n  Error copying Loader file " + p.loader + " to target file " + p.target + " : " + reason;
        case Step::CopyServer: return "\a\n\n  Error copying Server file to target file " + p.target + " : " + reason;
        case Step::ReadLink: return "\a\n\n  Error reading KPX link data from target file " + p.target + "!\n";
        case Step::WriteLink: return "\a\n\n  Error writing KPX link data to target file " + p.target + "!\n";
        case Step::SetAttributes:
            return "\a\n\n  Error setting the attributes of target file " + p.target + " : " + reason + "\n";
        case Step::FlushTarget: return "\a\n\n  Error flushing target file " + p.target + " : " + reason + "\n";
        case Step::KeepBackup: return "\a\n\n  Error renaming Server file " + p.server + " to " + p.backup + "\n";
        case Step::Install:
            return "\a\n\n  Error renaming file " + p.target + " to " + p.server + "\n    The new Server file name is " +
                   p.target + ". Rename to " + splitPath(p.server).baseName + ".EXE to execute.\n\n";
    }
    return {};
}

}  // namespace kedro::testing
