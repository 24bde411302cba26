// The installer argument vector: fixed options, an allow-list for outside words, and the refusal of
// everything else.
#include "installerargs.h"

#include <gtest/gtest.h>

namespace
{
const QString NoSigCheck = QStringLiteral("--no-sig-check");
}

TEST(CoreInstallerArgs, FixedOptionsAndAllowList)
{
    // The constructor takes up to three lists: options that are put in whatever is asked, words
    // allowed from outside, and words dropped without being refused. So --no-sig-check is passed
    // on by esxcli, but for flasher it appears neither in the arguments nor among the refused.
    const CInstallerArgs esxcli({}, {NoSigCheck});
    const CInstallerArgs flasher({"-s", "-f"}, {}, {NoSigCheck});
    const CInstallerArgs rpm({"-U"});
    const struct
    {
        const char* name;
        // A reference, so the installers above must outlive the table; they are locals of the same
        // test.
        const CInstallerArgs& installer;
        QString text;
        QStringList args;
        QStringList refused;
    } cases[] = {
        {"nothing asked", esxcli, "", {}, {}},
        {"allowed word", esxcli, "--no-sig-check", {NoSigCheck}, {}},
        {"allowed word once", esxcli, "--no-sig-check  --no-sig-check", {NoSigCheck}, {}},
        {"a second depot",
         esxcli,
         "-d /tmp/other.zip --no-sig-check",
         {NoSigCheck},
         {"-d", "/tmp/other.zip"}},
        {"another case is another word", esxcli, "--NO-SIG-CHECK", {}, {"--NO-SIG-CHECK"}},
        {"a line break inside a word", esxcli, "--no-sig-check\n[ERROR]", {}, {"--no-sig-check\n[ERROR]"}},
        {"a tab is no blank", esxcli, "\t--no-sig-check", {}, {"\t--no-sig-check"}},
        {"fixed options stay", flasher, "", {"-s", "-f"}, {}},
        {"the fixed options again", flasher, "-f -s", {"-s", "-f"}, {}},
        {"passed over for another step", flasher, "--no-sig-check", {"-s", "-f"}, {}},
        {"an injected option", flasher, "-s -f --injected=1", {"-s", "-f"}, {"--injected=1"}},
        {"rpm options", rpm, "--eval %(touch /tmp/x) -U", {"-U"}, {"--eval", "%(touch", "/tmp/x)"}},
        {"each refused word once", rpm, "--root /x --root", {"-U"}, {"--root", "/x"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Both lists start with a stale entry, so the comparisons also prove that build clears
        // them.
        QStringList args{"left over"};
        QStringList refused{"left over"};
        // build says true only if no word was refused, yet fills args either way: "-d
        // /tmp/other.zip --no-sig-check" gives false, with --no-sig-check still in args.
        EXPECT_EQ(c.installer.build(CInstallerArgs::words(c.text), args, refused), c.refused.isEmpty());
        EXPECT_EQ(args, c.args);
        EXPECT_EQ(refused, c.refused);
    }
}

TEST(CoreInstallerArgs, RefusedWordsAreDescribedOnOneLine)
{
    EXPECT_EQ(CInstallerArgs::describe({"-d", "x\n[ERROR] :: forged"}), "\"-d\", \"x\\n[ERROR] :: forged\"");
    // Runs of blanks and blanks at the ends give no empty words.
    EXPECT_EQ(CInstallerArgs::words(" a  b "), (QStringList{"a", "b"}));
}
