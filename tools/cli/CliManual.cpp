/*
 * Builds the manual page and the bash completion script as strings. Both take the options from
 * OptionDocs(), so a new option appears in the two without a change here, while the prose, the
 * JSON keys and the exit statuses are written out by hand. ManPage puts its sections together in
 * reading order and calls Options once for each group of options. BashCompletion sorts the same
 * definitions into word lists and case patterns and sets them into a fixed script.
 */
#include "CliManual.h"

#include <set>
#include <sstream>
#include <vector>

#include "CliOptions.h"

#ifndef LINUXFLR_VERSION
// Used when the build does not define a version.
#define LINUXFLR_VERSION "unknown"
#endif

namespace filerestore::linuxflr::cli {

namespace {

// Text for man(7): backslashes and hyphens escaped, no line that starts a request.
std::string Roff(const std::string& text) {
    // Takes plain text only: font codes such as \fB have to be added outside, or their backslash
    // would be printed.
    std::string out;
    for (char c : text) {
        // "\e" prints a backslash. "\-" prints a real minus sign, so that an option copied from
        // the page works in a shell; a bare hyphen may be shown as another character.
        if (c == '\\') out += "\\e";
        else if (c == '-') out += "\\-";
        else out += c;
    }
    // man takes a line starting with a dot or an apostrophe as a request and would drop the text;
    // "\&" has no width and hides that first character. Only the start of the text is guarded, not
    // lines inside it.
    if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
    return out;
}

// Writes the entries of one command in the order of OptionDocs(); an empty command picks the
// options that belong to neither.
void Options(std::ostringstream& man, const std::string& command) {
    for (const SOptionDoc& doc : OptionDocs()) {
        if (doc.command != command) continue;
        // .TP takes the next line as the tag and what follows as its indented text, so all names
        // and the value have to stay on one line.
        man << ".TP\n";
        std::string names;
        // Names are bold and the commas between them are not: "-n" and "--dry-run" give
        // "\fB\-n\fR, \fB\-\-dry\-run\fR".
        for (size_t i = 0; i < doc.names.size(); ++i) names += (i > 0 ? ", " : "") + std::string("\\fB") + Roff(doc.names[i]) + "\\fR";
        if (!doc.value.empty()) names += " \\fI" + Roff(doc.value) + "\\fR";
        man << names << "\n" << Roff(doc.text) << "\n";
    }
}

// Pairs of key and description, in plain text, as ManPage escapes both. Nothing ties them to the
// code that writes the JSON: a key renamed there, such as "DryRun.Action" in RunDryRun, has to be
// changed here too.
const char* const kJsonKeys[][2] = {
    {"WorkerState.ItemName", "target path of the item last sent"},
    {"WorkerState.Exception", "the failure reported, empty while none"},
    {"WorkerState.FirstException", "the first failure reported, the cause"},
    {"WorkerState.CompletionPercents", "completion in thousandths of a percent (100000 is 100 %), the percentage of the progress bar"},
    {"WorkerState.BytesToRestore, .BytesTransmitted, .BytesRestored", "bytes of file data: announced, sent, written"},
    {"WorkerState.DirectoriesToRestore, .DirectoriesTransmitted, .DirectoriesRestored", "folders"},
    {"WorkerState.FilesToRestore, .FilesTransmitted, .FilesRestored", "files and symbolic links"},
    {"WorkerState.Idle", "true once everything queued has been sent"},
    {"WorkerState.BytesRetried", "bytes of data blocks sent again"},
    {"WorkerState.GuestEnded", "true once the receiving side has ended"},
    {"WorkerState.SpecialFilesSkipped, WorkerState.SkippedPaths[]", "special files left out"},
    {"WorkerState.FilesUpToDate, .BytesUpToDate",
     "with --update, items left alone as already there and their bytes, not in the counts to restore"},
    {"WorkerState.BytesMatched", "bytes of changed files taken from the file on the target: restored, not sent"},
    {"Progress.ElapsedSeconds", "seconds since the restore started"},
    {"Progress.BytesPerSecond", "restored bytes per second over the last 5 seconds, matched bytes left out"},
    {"Summary.Status", "\"ok\", \"partial\" or \"failed\""},
    {"Summary.ExitStatus, Summary.Error, Summary.Seconds", "exit status, the cause of a failure, duration"},
    {"Summary.DirectoriesToRestore, .DirectoriesRestored, .FilesToRestore, .FilesRestored", "counts"},
    {"Summary.BytesToRestore, .BytesRestored, .BytesTransmitted, .BytesRetried", "bytes"},
    {"Summary.SpecialFilesSkipped", "special files left out"},
    {"Summary.FilesUpToDate, .BytesUpToDate, .BytesMatched", "up to date and matched, as in the progress objects"},
    {"Summary.Abandoned", "items left out by --keep-going (\"Item\", \"Kind\", \"Outcome\", \"Reason\")"},
    {"Summary.Items",
     "with --itemize, every item (\"Item\", \"Path\", \"Kind\", \"Outcome\"); those up to date with -ii only"},
    {"DryRun.Type, .Path, .Source, .Action, .Size, .LinkTarget", "with --dry-run, one object per item"},
};

}  // namespace

std::string ManPage() {
    std::ostringstream man;
    // The headings and the synopsis are roff already, with hyphens escaped by hand, and so bypass
    // Roff(); the longer prose goes through it.
    man << ".TH LINUXFLR 1 \"\" \"linuxflr " << LINUXFLR_VERSION << "\" \"User Commands\"\n"
        << ".SH NAME\nlinuxflr \\- restore files, folders and symbolic links with their metadata and ACLs "
           "from mounted backup content\n"
        << ".SH SYNOPSIS\n"
        << "\\fBlinuxflr restore\\fR [\\fIOPTIONS\\fR] \\fISOURCE\\fR... \\fIDEST\\fR\n.br\n"
        << "\\fBlinuxflr restore\\fR [\\fIOPTIONS\\fR] \\fB\\-\\-backup\\-root\\fR \\fIDIR\\fR \\fIPATH\\fR...\n.br\n"
        << "\\fBlinuxflr agent\\fR [\\fIOPTIONS\\fR] \\fB\\-\\-stdio\\fR | \\fB\\-\\-listen\\fR \\fIunix:PATH\\fR\n"
        << ".SH DESCRIPTION\n"
        << Roff("linuxflr restore copies each SOURCE, with its metadata (mode, owner, nanosecond times, extended "
                "attributes) and POSIX ACLs, to DEST/<name of SOURCE>, as cp -a SOURCE... DEST places it; FOLDER/. "
                "restores what FOLDER holds into DEST. With --backup-root each PATH is restored from DIR/PATH to its "
                "own place. Existing items are kept and the restored ones get \".RESTORED-<time stamp>\" names "
                "unless --overwrite is given. The receiving side runs in the same process, as a remote command "
                "(--remote, for example over ssh) or as an agent on a Unix socket (--connect). With --update a "
                "run again leaves alone what is already there as the source has it, and over --remote a changed "
                "big file sends only its changed 1 MiB blocks.")
        << "\n.PP\n"
        << Roff("linuxflr agent is the receiving side: --stdio serves one restore on standard input and output, "
                "--listen serves connections on a Unix socket created with mode 0600.")
        << "\n.SH OPTIONS\n";
    // The general options come first, then those of each command under a heading of their own.
    Options(man, "");
    man << ".SH RESTORE OPTIONS\n";
    Options(man, "restore");
    man << ".SH AGENT OPTIONS\n";
    Options(man, "agent");
    man << ".SH FILTERS\n"
        << Roff("--filter and --exclude take rsync include/exclude patterns: * matches anything but /, ** anything, "
                "? one character but /, [...] a class. A pattern without / matches the name at any depth; one "
                "with a / inside matches as many trailing path components; a leading / anchors it at SOURCE; a "
                "trailing / matches folders only; a leading **/ matches at the top too; dir/*** matches dir and "
                "everything in it. An --exclude always "
                "wins; --filter patterns select files only.")
        << "\n.SH JSON OUTPUT\n"
        << Roff("With --json stdout carries one object per line: progress objects, then one summary object. Keys:")
        << "\n";
    // The bold codes stand outside Roff(), which would turn their backslashes into printed text.
    for (const auto& key : kJsonKeys) man << ".TP\n\\fB" << Roff(key[0]) << "\\fR\n" << Roff(key[1]) << "\n";
    // Each status is a .TP entry with the number as its tag. The examples further down stand
    // between .nf and .fi, which turn line filling off, so that each command keeps its own line.
    man << ".SH EXIT STATUS\n"
        << ".TP\n0\neverything announced was restored and nothing failed\n"
        << ".TP\n1\nthe restore failed or is incomplete (the reason is on stderr)\n"
        << ".TP\n2\nbad input: nothing was started\n"
        << ".TP\n3\n" << Roff("partial restore with --keep-going: the abandoned items are listed") << "\n"
        << ".TP\n130\nstopped by SIGINT (Ctrl\\-C)\n"
        << ".TP\n143\nstopped by SIGTERM\n"
        << ".SH EXAMPLES\n"
        << ".nf\n"
        << Roff("linuxflr restore /mnt/backup/etc/nginx /mnt/backup/etc/hosts /srv/restored") << "\n"
        << Roff("linuxflr restore /mnt/backup/home/alice/. /home/alice") << "\n"
        << Roff("linuxflr restore -n --filter '*.conf' --exclude 'conf.d/old/' /mnt/backup/etc/nginx /srv/restored")
        << "\n"
        << Roff("linuxflr restore --remote 'ssh root@web1 linuxflr agent --stdio' /mnt/backup/var/www /srv/restored")
        << "\n"
        << Roff("linuxflr restore -u --remote 'ssh root@web1 linuxflr agent --stdio' /mnt/backup/var/www /srv/restored")
        << "\n"
        << Roff("linuxflr restore --backup-root /mnt/backup /etc/nginx /var/www") << "\n"
        << Roff("linuxflr agent --listen unix:/run/linuxflr.sock &") << "\n"
        << Roff("linuxflr restore --connect unix:/run/linuxflr.sock /mnt/backup/etc /srv/restored") << "\n"
        << ".fi\n"
        << ".SH SEE ALSO\n\\fBcp\\fR(1), \\fBrsync\\fR(1), \\fBssh\\fR(1)\n";
    return man.str();
}

// Makes two passes' worth of data in one loop: which options to offer for a command, and what to
// offer after an option that takes a value. The script then tests the second before the first.
std::string BashCompletion() {
    // The options of each command, and those whose value is a file, a folder, one of a
    // few words or free text (nothing to offer), as case patterns.
    std::string global, restore, agent, files, dirs, words, others;
    // A name can be defined for more than one command. It goes into the list of each, but only
    // once into the case patterns, where a repeat would have no effect.
    std::set<std::string> seen;
    // Puts the separator before every name but the first, so that no list starts or ends with one:
    // a space for compgen's words, "|" for case patterns.
    auto add = [](std::string& list, const std::string& name, const char* sep) {
        list += (list.empty() ? "" : sep) + name;
    };
    for (const SOptionDoc& doc : OptionDocs()) {
        std::string& list = doc.command == "restore" ? restore : doc.command == "agent" ? agent : global;
        for (const std::string& name : doc.names) {
            add(list, name, " ");
            // An option without a value needs no pattern: the word after it is completed as if the
            // option were not there. The list above has its name already.
            if (doc.value.empty() || !seen.insert(name).second) continue;
            // The kind is read from the value's name in the option's definition, so "FILE" and
            // "DIR" must be spelled just so. --protocol is picked by its own name because its two
            // words are fixed in the script below; another option with set words would need a list
            // and a case line of its own. Each of the four lists must get at least one name, as a
            // case pattern with nothing before the ")" is a syntax error in bash.
            add(doc.value == "FILE" ? files : doc.value == "DIR" ? dirs : name == "--protocol" ? words : others, name,
                "|");
        }
    }
    // The script's loop stops before the word under the cursor, so a command still being typed
    // does not count as chosen. An option that takes a value is handled first and returns, before
    // the command's own list is offered. After "restore" a word starting with "-" gets options and
    // any other gets paths; "agent" gets options only, and the general options are offered until a
    // command is given. The "--" before $cur keeps compgen from reading a typed "-n" as an option
    // of its own. With "-o filenames" readline quotes spaces in the names offered and adds a slash
    // to folders.
    std::ostringstream out;
    out << "# bash completion for linuxflr, made from its option definitions\n"
        << "_linuxflr() {\n"
        << "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} command= i\n"
        << "    for ((i = 1; i < COMP_CWORD; i++)); do\n"
        << "        case ${COMP_WORDS[i]} in restore|agent) command=${COMP_WORDS[i]}; break ;; esac\n"
        << "    done\n"
        << "    case $prev in\n"
        << "        " << files << ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n"
        << "        " << dirs << ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n"
        << "        " << words << ") COMPREPLY=($(compgen -W 'extended plain' -- \"$cur\")); return ;;\n"
        << "        " << others << ") return ;;\n"
        << "    esac\n"
        << "    case $command in\n"
        << "        restore) if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W '" << restore
        << "' -- \"$cur\")); else COMPREPLY=($(compgen -f -- \"$cur\")); fi ;;\n"
        << "        agent) COMPREPLY=($(compgen -W '" << agent << "' -- \"$cur\")) ;;\n"
        << "        *) COMPREPLY=($(compgen -W 'restore agent " << global << "' -- \"$cur\")) ;;\n"
        << "    esac\n"
        << "}\n"
        << "complete -o filenames -F _linuxflr linuxflr\n";
    return out.str();
}

}  // namespace filerestore::linuxflr::cli
