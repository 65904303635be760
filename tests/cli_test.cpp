// SPDX-License-Identifier: MIT
// The command-line host, run as a user would run it.
#include "support.h"

#include <sys/wait.h>

namespace {

// status is the exit code, or -1 when the shell did not end by exiting, a value that no case
// expects.
struct cli_result {
    std::string out, err;
    int status;
};

// Keeps the bytes as they are, so a NUL or a stray byte in the output still counts in the exact
// comparison.
std::string slurp(const std::string &path) {
    std::vector<unsigned char> b = read_bytes(path);
    return std::string(b.begin(), b.end());
}

// Runs the host through the shell with the given arguments (already quoted)
// and environment prefix.
cli_result run_cli(const std::string &args, const std::string &env = "env -u QUELT_VAD_MODEL") {
    std::string out = temp_dir() + "/cli.out", err = temp_dir() + "/cli.err";
    // The arguments come before the redirections, so a case may bring its own "< file". The
    // default prefix unsets QUELT_VAD_MODEL, or a value from the tester's own shell could supply
    // the model that a case means to leave out.
    std::string cmd = env + " '" QUELT_CLI "' " + args + " >'" + out + "' 2>'" + err + "'";
    int rc = system(cmd.c_str());
    return {slurp(out), slurp(err), WIFEXITED(rc) ? WEXITSTATUS(rc) : -1};
}

// Nothing inside is escaped, so s must not hold a single quote.
std::string quoted(const std::string &s) { return "'" + s + "'"; }

struct cli_case {
    const char *name;
    std::string args;
    std::string env;
    std::string out;  // exact standard output
    int status;
};

TEST(Cli, AnswersAndExitStatus) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(jfk_wav());
    ASSERT_EQ(quelt_load(model_v6().c_str()), 0);
    const std::string jfk = take(quelt_segments_file(jfk_wav().c_str())) + "\n";
    quelt_unload();
    // Without this check, an error document from the library would be taken as the expected
    // answer, and the cases could pass with no segment found.
    ASSERT_NE(jfk.find("t0_ms"), std::string::npos);

    const std::string m = "-q -m " + quoted(model_v6()) + " ";
    const std::string missing = temp_dir() + "/missing.wav";
    const std::string latin1 = temp_dir() + "/caf\xE9.wav";
    const std::string plain = "env -u QUELT_VAD_MODEL";
    // Status 1 goes with an error document on standard output in the failed file's place, and the
    // files after it are still answered. Status 2 means that the run was refused as a whole, so
    // standard output stays empty.
    const cli_case cases[] = {
        {"one file", m + quoted(jfk_wav()), plain, jfk, 0},
        {"standard input", m + "- < " + quoted(jfk_wav()), plain, jfk, 0},
        {"model from the environment", "-q " + quoted(jfk_wav()), "QUELT_VAD_MODEL=" + quoted(model_v6()), jfk, 0},
        {"a bad file among good ones", m + quoted(jfk_wav()) + " " + quoted(missing) + " " + quoted(jfk_wav()),
         plain, jfk + error_doc("cannot open " + missing + ": No such file or directory") + "\n" + jfk, 1},
        {"the library's own message, strict", m + "--strict " + quoted(missing), plain,
         error_doc("cannot open file: " + missing) + "\n", 1},
        {"empty standard input", m + "- < /dev/null", plain, error_doc("standard input is empty") + "\n", 1},
        {"empty standard input, strict", m + "--strict - < /dev/null", plain,
         error_doc("standard input is empty") + "\n", 1},
        {"not UTF-8", m + "--strict " + quoted(latin1), plain,
         "{\"error\":\"cannot open file: " + temp_dir() + "/caf\\uFFFD.wav\"}\n", 1},
        {"no model", quoted(jfk_wav()), plain, "", 2},
        {"model fails to load", "-m /nonexistent/model.bin " + quoted(jfk_wav()), plain, "", 2},
        {"no file", m, plain, "", 2},
        {"unknown option", m + "-x " + quoted(jfk_wav()), plain, "", 2},
        {"stdin twice", m + "- -", plain, "", 2},
        {"engine threads", m + "--threads 2 " + quoted(jfk_wav()), plain, jfk, 0},
        {"engine threads out of range", m + "--threads 0 " + quoted(jfk_wav()), plain, "", 2},
        {"version", "--version", plain, "quelt-segments 1.0.0\n", 0},
    };
    for (const cli_case &c : cases) {
        SCOPED_TRACE(c.name);
        cli_result r = run_cli(c.args, c.env);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, c.status) << r.err;
        // With nothing on standard output, standard error is the one place left for the reason.
        if (c.status == 2) {
            EXPECT_NE(r.err, "");
        }
    }
}

TEST(Cli, QuietUnlessVerbose) {
    REQUIRE_FILE(model_v6());
    REQUIRE_FILE(jfk_wav());
    const std::string m = "-m " + quoted(model_v6()) + " " + quoted(jfk_wav());
    cli_result plain = run_cli(m), loud = run_cli("-v " + m), quiet = run_cli("-q " + m);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(quiet.err, "");
    // The engine's log lines carry this prefix. They must go to standard error, since the next
    // check wants standard output unchanged by -v.
    EXPECT_NE(loud.err.find("whisper_vad"), std::string::npos);
    EXPECT_EQ(loud.out, plain.out);
    EXPECT_EQ(quiet.out, plain.out);
    cli_result failed = run_cli("-m /nonexistent/model.bin x.wav");
    // A failure is told even without -v, in exactly one line. x.wav does not matter here: the
    // model's failure is the one reported.
    EXPECT_EQ(failed.err, "quelt-segments: failed to load VAD model: /nonexistent/model.bin\n");
}

}  // namespace
