// The help, the manual page and the bash completion come from one set of option
// definitions: every option of every command appears in all three.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "CliManual.h"
#include "CliOptions.h"

using namespace filerestore::linuxflr::cli;

namespace {

std::string RoffName(const std::string& name) {
    std::string out;
    for (char c : name) out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

TEST(CliManual, EveryOptionInHelpManPageAndCompletion) {
    const std::vector<SOptionDoc> docs = OptionDocs();
    ASSERT_GT(docs.size(), 20u);
    const std::string man = ManPage(), completion = BashCompletion();
    for (const SOptionDoc& doc : docs) {
        const std::string help = HelpText(doc.command);
        for (const std::string& name : doc.names) {
            const std::string what = (doc.command.empty() ? "" : doc.command + " ") + name;
            EXPECT_NE(help.find(name), std::string::npos) << what << " is not in the help";
            EXPECT_NE(man.find("\\fB" + RoffName(name) + "\\fR"), std::string::npos) << what << " is not in the man page";
            EXPECT_NE(completion.find(name), std::string::npos) << what << " is not in the completion";
        }
    }
    // The parts of the page that are no option list.
    for (const char* section : {".SH EXIT STATUS", ".SH EXAMPLES", ".SH JSON OUTPUT", ".SH FILTERS"})
        EXPECT_NE(man.find(section), std::string::npos) << section;
    EXPECT_NE(completion.find("complete -o filenames -F _linuxflr linuxflr"), std::string::npos);
}

}  // namespace

// The completion script runs in bash and offers what the words so far allow.
TEST(CliManual, CompletionOffersOptionsAndValues) {
    char dir[] = "/tmp/linuxflr-completion-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string script = std::string(dir) + "/linuxflr.bash";
    {
        std::ofstream out(script);
        out << BashCompletion();
    }
    auto complete = [&](const std::string& words, int cword) {
        const std::string command = "bash -c 'source " + script + "; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                                    std::to_string(cword) + "; _linuxflr; echo \"${COMPREPLY[*]}\"' 2>&1";
        std::string text;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
            ::pclose(p);
        }
        return text;
    };
    EXPECT_EQ(complete("linuxflr res", 1), "restore\n");
    EXPECT_EQ(complete("linuxflr restore --ove", 2), "--overwrite\n");
    EXPECT_EQ(complete("linuxflr agent --max", 2), "--max-connections\n");
    EXPECT_EQ(complete("linuxflr restore --protocol p", 3), "plain\n");
    EXPECT_EQ(complete("linuxflr restore --filter x", 3), "\n");
    std::remove(script.c_str());
    ::rmdir(dir);
}
