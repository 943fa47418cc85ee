#pragma once
// Turns the user's SOURCE... DEST or --backup-root DIR PATH... into prefix mapping rules
// and the root objects of the restore requests.
#include <memory>
#include <string>
#include <vector>

namespace zep {
class CZEPCommandArgs;
}

namespace filerestore::linuxflr::cli {

struct SPlanRule {
    std::string source;  // source prefix, ends with '/'
    std::string target;  // target prefix, ends with '/'
};

struct SRestorePlan {
    std::vector<SPlanRule> rules;
    std::vector<std::string> roots;    // root objects, in the target's name space
    std::vector<std::string> sources;  // the source path of each root, for messages
    std::vector<bool> contentsOnly;    // per root: restore what the folder holds, not itself
    std::vector<std::string> given;    // per root: the SOURCE or PATH as the user wrote it
};

// Each SOURCE goes to DEST/<name of SOURCE>, as `cp -a SOURCE... DEST` places it; a
// SOURCE written as "FOLDER/." (or ".") puts what FOLDER holds into DEST, as
// `cp -a FOLDER/. DEST` does: its root object is the target prefix itself (ending in
// '/'), with contentsOnly set.
// One rule per distinct parent folder of the sources: parent/ -> DEST/. Sources with
// different parents would share the target prefix DEST/, which makes the way back
// (target to source) ambiguous, so the n-th further parent gets the prefix DEST/ plus
// n times "./": the same folder to the kernel, a distinct prefix to the mapping.
// Refused (CCliInputError): a missing SOURCE, "/" itself, two SOURCEs with the same
// name, a SOURCE inside another, "FOLDER/." that is no folder, DEST that is not a folder. `destIsLocal` is false when
// DEST lies on another machine: it must then be absolute and is not looked at; when
// true, a SOURCE that DEST/<name> would overlap (the same item, one inside the other)
// is refused as well (for "FOLDER/.": FOLDER and DEST overlap).
SRestorePlan PlanCopyInto(const std::vector<std::string>& sources, const std::string& dest, bool destIsLocal,
                          bool mkpath = false);

// Each PATH (absolute, on the target) is restored from DIR/PATH to PATH: one rule
// DIR/ -> /. Refused: DIR that is not a folder, a PATH that is not absolute, is "/",
// holds "..", lies inside another PATH or does not exist below DIR; when the target is
// local also a source that overlaps its target (DIR "/" for one).
SRestorePlan PlanBackupRoot(const std::string& dir, const std::vector<std::string>& paths, bool targetIsLocal);

// The plan's rules as the argument bag of a Linux-to-Linux path mapping
// ("PathMapping.*" keys).
std::shared_ptr<zep::CZEPCommandArgs> MappingArgsOf(const SRestorePlan& plan);

// Collapses "//" and "/./" and drops a trailing '/'; ".." is kept as written.
std::string LexicalNormal(const std::string& path);
// True when `inner` is `outer` or lies below it (both normalized, absolute).
bool PathWithin(const std::string& inner, const std::string& outer);
// Readable form of a target path: the "/./" of distinct prefixes collapsed.
std::string DisplayPath(const std::string& path);

}  // namespace filerestore::linuxflr::cli
