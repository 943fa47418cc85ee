/*
 * Builds a restore plan from command-line paths: prefix rules plus four per-root lists (roots,
 * sources, contentsOnly, given) filled in step, so one index describes the same root in each.
 * PlanCopyInto settles the destination first and then checks every source against those accepted
 * before it, while PlanBackupRoot maps one folder onto "/" with a single rule. Bad input throws
 * CCliInputError, so a caller gets a complete plan or none. Overlap checks compare text, not file
 * identity, which is why paths are resolved or normalized before they are compared. MappingArgsOf
 * finally packs the rules for the path mapping.
 */
#include "CliPlan.h"

#include <climits>
#include <cstdlib>
#include <map>
#include <memory>

#include "CliOptions.h"
#include "platform/FsUtil.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

namespace filerestore::linuxflr::cli {

namespace {

// The canonical absolute form of an existing path (links resolved), or "" when it
// cannot be resolved.
std::string RealPath(const std::string& path) { return util::fs_real_path(path); }

bool ItemExists(const std::string& path) { return util::fs_probe_item(path).kind != util::item_probe_t::EKind::None; }

// A FIFO, socket or device.
bool IsSpecial(const std::string& path) { return util::fs_probe_item(path).kind == util::item_probe_t::EKind::Special; }

bool IsFolder(const std::string& path) { return util::fs_leads_to_directory(path); }

std::string JoinPath(const std::string& folder, const std::string& name) {
    // The root already ends in '/', so joining it the ordinary way would give "//name".
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The closing '/' keeps a prefix to whole names: "/data/" does not match "/database/x".
std::string AsPrefix(const std::string& folder) { return folder == "/" ? folder : folder + "/"; }

// Splits a normalized path into parent folder and last component; a relative path
// without '/' has the parent ".".
void SplitPath(const std::string& path, std::string& parent, std::string& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        parent = ".";
        name = path;
    } else {
        // "/etc" has its only slash at 0, where substr would give an empty parent, so it splits
        // into "/" and "etc". The path "/" gives the parent "/" and an empty name.
        parent = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Looks at whole components only: "/a/../b" is caught, "/a/..b" is not.
bool HasDotDot(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// Symmetric, and true for equal paths as well.
bool Overlap(const std::string& a, const std::string& b) { return PathWithin(a, b) || PathWithin(b, a); }

}  // namespace

// Rebuilds the path from its components, skipping empty ones and ".": "/a//b/./c/" becomes
// "/a/b/c". An empty path stays empty instead of turning into ".". Links are not looked at, and
// ".." stays because dropping it with the name before it could change the meaning where that name
// is a link.
std::string LexicalNormal(const std::string& path) {
    if (path.empty()) return path;
    std::string out;
    const bool absolute = path[0] == '/';
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (!part.empty() && part != ".") {
            // A relative path gets no slash before its first component, so "a/b" stays relative.
            if (!out.empty() || absolute) out += '/';
            out += part;
        }
        start = end + 1;
    }
    // Nothing was left to keep: "//" gives "/", and "./" gives ".".
    if (out.empty()) return absolute ? "/" : ".";
    return out;
}

bool PathWithin(const std::string& inner, const std::string& outer) {
    // "/" needs its own case: the test below expects a '/' right after the prefix, but in "/etc"
    // the character there is 'e'.
    if (outer == "/") return !inner.empty() && inner[0] == '/';
    // The character after the prefix must be a slash, or "/a/bc" would count as lying within
    // "/a/b".
    return inner == outer || (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
                              inner[outer.size()] == '/');
}

std::string DisplayPath(const std::string& path) { return LexicalNormal(path); }

std::shared_ptr<zep::CZEPCommandArgs> MappingArgsOf(const SRestorePlan& plan) {
    auto sources = std::make_shared<std::vector<std::wstring>>();
    auto targets = std::make_shared<std::vector<std::wstring>>();
    // Entry i of both arrays forms one rule, so the two must grow together.
    for (const SPlanRule& rule : plan.rules) {
        sources->push_back(util::str_utf82w(rule.source));
        targets->push_back(util::str_utf82w(rule.target));
    }
    auto bag = zep::CZEPCommandArgs::Create();
    bag->SetString("PathMapping.SourcePathType", "LinuxPath");
    bag->SetWStringArray("PathMapping.SourcePath[]", sources);
    bag->SetString("PathMapping.TargetPathType", "LinuxPath");
    bag->SetWStringArray("PathMapping.TargetPath[]", targets);
    return bag;
}

namespace {

// True for a SOURCE written as "FOLDER/." or ".", trailing slashes aside.
bool NamesContents(std::string given) {
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    // Must see the path as the user typed it, since LexicalNormal removes the "/." this looks for.
    // "dir/.//" is first cut to "dir/." and matches; "dir." and "dir/.." do not.
    return given == "." || (given.size() >= 2 && given.compare(given.size() - 2, 2, "/.") == 0);
}

// The canonical path of the item a SOURCE names; the last component itself unless it
// is "", "." or "..", which name no item of their own.
std::string ResolveSource(const std::string& given) {
    std::string parent, name;
    SplitPath(LexicalNormal(given), parent, name);
    if (name.empty() || name == "." || name == "..") return RealPath(given);
    // Only the parent is resolved, so a SOURCE that is a symbolic link stays the link itself and
    // is not replaced by what it points to. An empty result means the parent could not be
    // resolved, which PlanCopyInto reports as a missing SOURCE.
    const std::string realParent = RealPath(parent);
    return realParent.empty() ? std::string() : JoinPath(realParent, name);
}

// Where a missing DEST is to be created: the canonical path of its nearest existing
// ancestor, which must be a folder, and the missing names below it.
std::string MissingDestPath(const std::string& dest) {
    std::string existing = LexicalNormal(dest), missing;
    // Climbs one component per turn and collects the names passed. With only "/srv" present,
    // "/srv/new/sub" collects "sub", then "new/sub", and the result is the resolved "/srv" plus
    // "/new/sub".
    while (!ItemExists(existing)) {
        std::string parent, name;
        SplitPath(existing, parent, name);
        // A ".." below a folder that does not exist yet has nothing to be resolved against.
        if (name == "..") throw CCliInputError("DEST '" + dest + "' cannot be created: it goes up from a missing folder");
        missing = missing.empty() ? name : JoinPath(name, missing);
        existing = parent;
    }
    if (!IsFolder(existing)) throw CCliInputError("DEST '" + dest + "' cannot be created: '" + existing + "' is not a folder");
    const std::string real = RealPath(existing);
    if (real.empty()) throw CCliInputError("DEST '" + dest + "' cannot be resolved");
    return JoinPath(real, missing);
}

// Where DEST is, refused unless a usable folder (looked at only when local); a missing
// one is created by the restore with `mkpath`.
std::string ResolveDest(const std::string& dest, bool destIsLocal, bool mkpath) {
    if (dest.empty()) throw CCliInputError("DEST is empty");
    if (!destIsLocal) {
        if (dest[0] != '/') throw CCliInputError("DEST '" + dest + "' must be an absolute path on the remote machine");
        // Only the text is tidied here, so links and ".." on the remote machine remain in the
        // path.
        return LexicalNormal(dest);
    }
    // Has to come before the existence check below, which would refuse the missing folder.
    if (mkpath && !ItemExists(dest)) return MissingDestPath(dest);
    if (!ItemExists(dest))
        throw CCliInputError("DEST '" + dest + "' does not exist (--mkpath creates it)");
    if (!IsFolder(dest)) throw CCliInputError("DEST '" + dest + "' is not a folder");
    // Resolved like the sources, so that the textual overlap check in PlanCopyInto can compare the
    // two.
    const std::string destPath = RealPath(dest);
    if (destPath.empty()) throw CCliInputError("DEST '" + dest + "' cannot be resolved");
    return destPath;
}

}  // namespace

SRestorePlan PlanCopyInto(const std::vector<std::string>& sources, const std::string& dest, bool destIsLocal,
                          bool mkpath) {
    if (sources.empty()) throw CCliInputError("missing SOURCE");
    const std::string destPath = ResolveDest(dest, destIsLocal, mkpath);

    SRestorePlan plan;
    // parents[i] belongs to plan.rules[i]; both are extended only when a new parent turns up.
    std::vector<std::string> parents;  // distinct parents, in order of first use
    std::map<std::string, std::string> byName;
    for (const std::string& given : sources) {
        if (given.empty()) throw CCliInputError("SOURCE is empty");
        const bool contents = NamesContents(given);
        const std::string full = ResolveSource(given);
        if (full.empty() || !ItemExists(full)) throw CCliInputError("SOURCE '" + given + "' does not exist");
        if (IsSpecial(full))
            throw CCliInputError("SOURCE '" + given + "' is a FIFO, socket or device, which is not restored");
        // Must precede SplitPath, which would give "/" an empty name.
        if (full == "/") throw CCliInputError("SOURCE '" + given + "' names the whole machine; use --backup-root");
        if (contents && !IsFolder(full)) throw CCliInputError("SOURCE '" + given + "' is not a folder");
        std::string parent, name;
        SplitPath(full, parent, name);
        if (contents) parent = full;  // what it holds goes to DEST/<name of each item>

        if (!contents) {
            // emplace leaves an existing entry alone, so on a clash `it` still holds the earlier
            // SOURCE for the message. A "FOLDER/." source has no single name below DEST and is not
            // entered.
            auto [it, fresh] = byName.emplace(name, given);
            if (!fresh)
                throw CCliInputError("SOURCEs '" + it->second + "' and '" + given + "' would both be restored as '" +
                                     JoinPath(destPath, name) + "'");
        }
        // Each earlier source was either added or ended the call with an exception, so
        // plan.sources[i] and sources[i] are the same item.
        for (size_t i = 0; i < plan.sources.size(); ++i)
            if (Overlap(full, plan.sources[i]))
                throw CCliInputError("SOURCE '" + given + "' and SOURCE '" + sources[i] + "' lie inside each other");
        // Paths on two machines may read alike without being the same item, so this applies to a
        // local DEST only. Copying "/a/b" into "/a" gives the target "/a/b", the source itself,
        // and is refused.
        if (destIsLocal) {
            const std::string target = contents ? destPath : JoinPath(destPath, name);
            if (Overlap(full, target))
                throw CCliInputError("SOURCE '" + given + "' and its restored copy '" + target + "' would overlap");
        }

        size_t group = 0;
        while (group < parents.size() && parents[group] != parent) ++group;
        if (group == parents.size()) {
            parents.push_back(parent);
            std::string prefix = AsPrefix(destPath);
            // With DEST "/dst", sources "/a/x" and "/b/y" get the rules "/a/" -> "/dst/" and "/b/"
            // -> "/dst/./"; a third parent would get "/dst/././".
            for (size_t k = 0; k < group; ++k) prefix += "./";
            plan.rules.push_back({AsPrefix(parent), prefix});
        }
        // Built on the rule's own prefix, so that the root leads back to the right parent:
        // "/dst/./y" belongs to "/b/y", whereas "/dst/y" would fall under the first rule.
        plan.roots.push_back(contents ? plan.rules[group].target : plan.rules[group].target + name);
        plan.sources.push_back(full);
        plan.contentsOnly.push_back(contents);
        plan.given.push_back(given);
    }
    return plan;
}

SRestorePlan PlanBackupRoot(const std::string& dir, const std::vector<std::string>& paths, bool targetIsLocal) {
    if (paths.empty()) throw CCliInputError("--backup-root needs at least one PATH");
    if (dir.empty() || !IsFolder(dir)) throw CCliInputError("backup root '" + dir + "' is not a folder");
    const std::string root = RealPath(dir);
    if (root.empty()) throw CCliInputError("backup root '" + dir + "' cannot be resolved");

    SRestorePlan plan;
    plan.rules.push_back({AsPrefix(root), "/"});
    for (const std::string& given : paths) {
        if (given.empty() || given[0] != '/') throw CCliInputError("PATH '" + given + "' must be absolute");
        // A ".." could lead the source out of the backup root while its text still began with the
        // root's prefix.
        if (HasDotDot(given)) throw CCliInputError("PATH '" + given + "' must not contain '..'");
        const std::string path = LexicalNormal(given);
        if (path == "/") throw CCliInputError("PATH '/' names the whole machine; give the folders below it");
        // With the root "/mnt/b", the PATH "/etc/" is normalized to "/etc" and read from
        // "/mnt/b/etc". The root "/" adds nothing, which avoids "//etc".
        const std::string source = root == "/" ? path : root + path;
        if (!ItemExists(source))
            throw CCliInputError("PATH '" + given + "' does not exist below the backup root ('" + source + "')");
        if (IsSpecial(source))
            throw CCliInputError("PATH '" + given + "' is a FIFO, socket or device, which is not restored");
        for (size_t i = 0; i < plan.roots.size(); ++i)
            if (Overlap(path, plan.roots[i]))
                throw CCliInputError("PATH '" + given + "' and PATH '" + paths[i] + "' lie inside each other");
        // Catches more than the root "/": with the root "/mnt/b", the PATH "/mnt" has its source
        // "/mnt/b/mnt" inside the folder being restored.
        if (targetIsLocal && Overlap(source, path))
            throw CCliInputError("PATH '" + given + "' and its backup copy '" + source + "' would overlap");
        plan.roots.push_back(path);
        plan.sources.push_back(source);
        plan.contentsOnly.push_back(false);
        plan.given.push_back(given);
    }
    return plan;
}

}  // namespace filerestore::linuxflr::cli
