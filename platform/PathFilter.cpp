#include "platform/PathFilter.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstring>

namespace fslib::lindir {

namespace {

// An escaped wildcard counts too: "a\*" goes to the matcher, where the backslash makes the star
// literal.
bool HasWildcard(const std::string& text) { return text.find_first_of("*?[") != std::string::npos; }

// One POSIX class name ("alpha") applied to `c`; false for an unknown name.
bool InNamedClass(const std::string& name, unsigned char c) {
    // The is...() functions are defined only for unsigned char values and EOF, hence the type of
    // `c`. They follow the current C locale.
    if (name == "alnum") return std::isalnum(c);
    if (name == "alpha") return std::isalpha(c);
    if (name == "blank") return c == ' ' || c == '\t';
    if (name == "cntrl") return std::iscntrl(c);
    if (name == "digit") return std::isdigit(c);
    if (name == "graph") return std::isgraph(c);
    if (name == "lower") return std::islower(c);
    if (name == "print") return std::isprint(c);
    if (name == "punct") return std::ispunct(c);
    if (name == "space") return std::isspace(c);
    if (name == "upper") return std::isupper(c);
    if (name == "xdigit") return std::isxdigit(c);
    return false;
}

// One element of a compiled pattern.
struct token_t {
    enum kind_t { Literal, One, Class, Star, StarStar } kind = Literal;
    unsigned char literal = 0;
    std::bitset<256> set;  // for Class: the characters it takes ('/' never)
};

// The class starting at p[i] == '[' into `set`; returns the index after its ']', or i
// when the class has no end.
size_t ParseClass(const std::string& p, size_t i, std::bitset<256>& set) {
    size_t j = i + 1;
    const bool negate = j < p.size() && (p[j] == '!' || p[j] == '^');
    if (negate) ++j;
    // A ']' in first place is a member, not the end: "[]a]" takes ']' and 'a'.
    bool first = true;
    while (j < p.size() && (p[j] != ']' || first)) {
        first = false;
        // Without a later ":]" the '[' is an ordinary member. An unknown name adds nothing but is
        // still skipped as a whole.
        if (p.compare(j, 2, "[:") == 0) {
            const size_t close = p.find(":]", j + 2);
            if (close != std::string::npos) {
                const std::string name = p.substr(j + 2, close - j - 2);
                for (int c = 0; c < 256; ++c)
                    if (InNamedClass(name, static_cast<unsigned char>(c))) set.set(size_t(c));
                j = close + 2;
                continue;
            }
        }
        unsigned char low = static_cast<unsigned char>(p[j]);
        if (low == '\\' && j + 1 < p.size()) low = static_cast<unsigned char>(p[++j]);
        ++j;
        unsigned char high = low;
        // A '-' just before the ']' is a member, not a range: "[a-]" takes 'a' and '-'.
        if (j + 1 < p.size() && p[j] == '-' && p[j + 1] != ']') {
            ++j;
            high = static_cast<unsigned char>(p[j]);
            if (high == '\\' && j + 1 < p.size()) high = static_cast<unsigned char>(p[++j]);
            ++j;
        }
        // The counter is wider than a byte: with `high` at 255 an unsigned char would wrap to 0
        // and the loop would not end. A reversed range such as "[z-a]" adds nothing.
        for (unsigned c = low; c <= high; ++c) set.set(c);
    }
    // `set` may be partly filled here, so the caller has to clear it.
    if (j >= p.size()) return i;
    // The flip comes before '/' is taken out; the other way round "[!a]" would take '/'.
    if (negate) set.flip();
    set.reset('/');
    return j + 1;
}

std::vector<token_t> Tokens(const std::string& p) {
    std::vector<token_t> tokens;
    for (size_t i = 0; i < p.size();) {
        token_t t;
        if (p[i] == '*') {
            // Three or more stars count as two.
            size_t run = 0;
            for (; i < p.size() && p[i] == '*'; ++i) ++run;
            t.kind = run > 1 ? token_t::StarStar : token_t::Star;
        } else if (p[i] == '?') {
            t.kind = token_t::One;
            ++i;
        } else if (p[i] == '[') {
            // As rsync's: a class without its ']' matches nothing.
            t.kind = token_t::Class;
            const size_t end = ParseClass(p, i, t.set);
            // With an empty set the token takes no character, so the whole match fails and the
            // rest of the pattern can be skipped.
            if (end == i) t.set.reset();
            i = end == i ? p.size() : end;
        } else {
            // A backslash at the very end has nothing to escape and stands for itself.
            if (p[i] == '\\' && i + 1 < p.size()) ++i;
            t.literal = static_cast<unsigned char>(p[i++]);
        }
        tokens.push_back(t);
    }
    return tokens;
}

// Whether the tokens match all of `t`, by dynamic programming over (token, offset):
// time in the product of the two lengths, whatever the stars.
bool Match(const std::vector<token_t>& tokens, const std::string& t) {
    const size_t m = t.size();
    // next[j]: the tokens after the current one match t[j...]; computed from the last
    // token back.
    std::vector<char> next(m + 1, 0), row(m + 1, 0);
    // Past the last token only the empty rest of the text matches. For "*.c" on "a.c" `next`
    // starts as 0001, becomes 0010 after 'c' and 0100 after '.', and the star spreads that 1 back
    // to offset 0: a match.
    next[m] = 1;
    for (size_t i = tokens.size(); i-- > 0;) {
        const token_t& k = tokens[i];
        const bool star = k.kind == token_t::Star || k.kind == token_t::StarStar;
        row[m] = star ? next[m] : 0;
        // Offsets run downwards because a star reads row[j + 1] of the same row: it either takes
        // nothing (next[j]) or one more character and stays.
        for (size_t j = m; j-- > 0;) {
            const unsigned char c = static_cast<unsigned char>(t[j]);
            switch (k.kind) {
                case token_t::Literal: row[j] = c == k.literal && next[j + 1]; break;
                case token_t::One: row[j] = c != '/' && next[j + 1]; break;
                case token_t::Class: row[j] = k.set.test(c) && next[j + 1]; break;
                case token_t::Star: row[j] = next[j] || (c != '/' && row[j + 1]); break;
                case token_t::StarStar: row[j] = next[j] || row[j + 1]; break;
            }
        }
        row.swap(next);
    }
    return next[0] != 0;
}

// The path without its last `components` components, where it has that many: the
// offset of the tail that holds exactly them, or npos.
size_t TailOffset(const std::string& path, int components) {
    // Steps back one '/' per component: "x/sub/a.conf" with 2 finds the slashes at 5 and 1 and
    // returns 2, the start of "sub/a.conf". "a.conf" with 2 gives npos.
    size_t start = path.size();
    for (int i = 0; i < components; ++i) {
        if (start == 0) return std::string::npos;
        const size_t slash = start >= 1 ? path.rfind('/', start - 1) : std::string::npos;
        if (i + 1 == components) return slash == std::string::npos ? 0 : slash + 1;
        if (slash == std::string::npos) return std::string::npos;
        start = slash;
    }
    return std::string::npos;
}

}  // namespace

bool path_filter_t::WildMatch(const std::string& pattern, const std::string& text) {
    if (!HasWildcard(pattern)) return pattern == text;  // as rsync: a plain pattern is literal
    return Match(Tokens(pattern), text);
}

path_filter_t::path_filter_t(std::vector<std::string> include, std::vector<std::string> exclude) {
    // Empty texts are skipped, so an include list of nothing but empty texts acts as no include
    // list.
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
    // Noted before the leading slashes are removed, as nothing else in the glob tells of them
    // afterwards.
    const bool anchored = p.glob.size() > 1 && p.glob.front() == '/';
    while (p.glob.size() > 1 && p.glob.front() == '/') p.glob.erase(0, 1);
    const bool wild2 = p.glob.find("**") != std::string::npos;
    const long slashes = long(std::count(p.glob.begin(), p.glob.end(), '/'));
    if (p.glob.size() > 4 && p.glob.compare(p.glob.size() - 4, 4, "/***") == 0) {
        p.withContents = true;
        p.glob.resize(p.glob.size() - 4);
    }
    p.orAtTop = !anchored && p.glob.compare(0, 3, "**/") == 0;
    if (anchored || p.glob.compare(0, 2, "**") == 0)
        p.where = where_t::Whole;
    else if (wild2)
        p.where = where_t::AnyTail;
    else if (slashes > 0)
        p.where = where_t::Tail;
    p.components = int(std::count(p.glob.begin(), p.glob.end(), '/')) + 1;
    return p;
}

bool path_filter_t::MatchesAt(const pattern_t& p, const std::string& glob, const std::string& relative) {
    switch (p.where) {
        case where_t::Name: {
            const size_t slash = relative.rfind('/');
            return WildMatch(glob, slash == std::string::npos ? relative : relative.substr(slash + 1));
        }
        case where_t::Tail: {
            const size_t at = TailOffset(relative, p.components);
            return at != std::string::npos && WildMatch(glob, relative.substr(at));
        }
        case where_t::AnyTail:
            // `at` moves to the next '/' and the loop's ++ steps past it: "x/y/a" is tried from 0,
            // 2 and 4.
            for (size_t at = 0;; ++at) {
                if (WildMatch(glob, relative.substr(at))) return true;
                at = relative.find('/', at);
                if (at == std::string::npos) return false;
            }
        case where_t::Whole: return WildMatch(glob, relative) || (p.orAtTop && WildMatch(glob.substr(3), relative));
    }
    return false;
}

bool path_filter_t::Matches(const pattern_t& p, const std::string& relative, bool folder) {
    if (p.folderOnly && !folder) return false;
    if (!p.withContents) return MatchesAt(p, p.glob, relative);
    // "dir/***": the folder itself, or anything below it.
    return MatchesAt(p, p.glob, relative) || MatchesAt(p, p.glob + "/**", relative);
}

// Excludes come first, so they win over includes. Only the given path is matched: a file below an
// excluded folder stays out only when the walk asks DropsFolder and does not descend.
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
