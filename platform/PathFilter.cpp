#include "platform/PathFilter.h"

#include <fnmatch.h>

namespace fslib::lindir {

path_filter_t::path_filter_t(std::vector<std::string> include, std::vector<std::string> exclude) {
    for (const auto& text : include)
        if (!text.empty()) _include.push_back(Compile(text));
    for (const auto& text : exclude)
        if (!text.empty()) _exclude.push_back(Compile(text));
}

path_filter_t::pattern_t path_filter_t::Compile(const std::string& text) {
    pattern_t p;
    p.glob = text;
    if (p.glob.size() > 1 && p.glob.back() == '/') {
        p.folderOnly = true;
        while (p.glob.size() > 1 && p.glob.back() == '/') p.glob.pop_back();
    }
    p.path = p.glob.find('/') != std::string::npos;
    while (p.glob.size() > 1 && p.glob.front() == '/') p.glob.erase(0, 1);
    return p;
}

bool path_filter_t::Matches(const pattern_t& p, const std::string& relative, bool folder) {
    if (p.folderOnly && !folder) return false;
    if (p.path) return ::fnmatch(p.glob.c_str(), relative.c_str(), 0) == 0;
    const size_t slash = relative.rfind('/');
    const char* name = relative.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return ::fnmatch(p.glob.c_str(), name, 0) == 0;
}

bool path_filter_t::TakesFile(const std::string& relative) const {
    for (const auto& p : _exclude)
        if (Matches(p, relative, false)) return false;
    if (_include.empty()) return true;
    for (const auto& p : _include)
        if (Matches(p, relative, false)) return true;
    return false;
}

bool path_filter_t::DropsFolder(const std::string& relative) const {
    for (const auto& p : _exclude)
        if (Matches(p, relative, true)) return true;
    return false;
}

}  // namespace fslib::lindir
