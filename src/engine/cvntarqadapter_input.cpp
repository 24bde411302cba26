// The engine's input file: its text for the three operations, the TPM rule,
// the argument list and the encryption under a key made for one run.

#include "cvntarqadapter.h"

#include "atomicfile.h"
#include "constants.h"
#include "cryptointerfacelinux.h"
#include "global.h"
#include "hintent.h"
#include "wynmetadatainterface.h"
#include "zrvadapter.h"
#include "zrvinterface.h"

#include <QDir>

#include "cvntarqadapter_p.h"

using namespace tarqoperation;

namespace
{
// The per-run key: 16 bytes, AES-128.
const int InputKeyBytes = 16;
// The lowest engine version that takes the controller login in its input.
const double CredentialSectionVersion = 8.1;

// The input file is read line by line, so a carriage return counts as a break just like a line
// feed.
bool breaksLines(const QString& value)
{
    return value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r'));
}
} // namespace

// Appends one line per option that is set. Each starts with its own line feed, so the text handed
// in must not end with one.
bool CCVNTARQAdapter::applyInstallationOptions(const QString& operation, QString& text)
{
    const QSharedPointer<CHIntent> options =
        metadata.getHIntent(CVNTOOLS_SETTINGS_NS, QStringLiteral("InstallationOptions"));
    bool ok = false;
    // Without a stored InstallationOptions object each option reads as false and no option line is
    // added.
    auto option = [&](const char* name) { return !options.isNull() && options->gb(QLatin1String(name), ok); };
    const bool firmwareOnly = option("FirmwareOnly");
    const bool softwareOnly = option("SoftwareOnly");
    const bool rewrite = option("Rewrite");
    const bool downgrade = option("Downgrade");
    if (operation == Verify)
    {
        // Verify knows only the two narrowing lines. Both flags set means the same as neither:
        // nothing is narrowed and no line is added.
        if (firmwareOnly != softwareOnly)
            text += firmwareOnly ? QStringLiteral("\nROMONLY=YES") : QStringLiteral("\nSOFTWAREONLY=YES");
        return true;
    }
    // Here both flags together do add a line, FORCEALL. FirmwareOnly with Rewrite, for example,
    // gives ROMONLY=YES followed by REWRITE=YES.
    if (firmwareOnly && softwareOnly)
        text += QStringLiteral("\nFORCEALL=YES");
    else if (firmwareOnly)
        text += QStringLiteral("\nROMONLY=YES");
    else if (softwareOnly)
        text += QStringLiteral("\nSOFTWAREONLY=YES");
    if (rewrite)
        text += QStringLiteral("\nREWRITE=YES");
    if (downgrade)
        text += QStringLiteral("\nDOWNGRADE=YES");
    return true;
}

// Builds the plain text in a fixed order: debug folder, source path, operation lines, options,
// then the login section. Each value from outside is also put in a list, which is checked once at
// the end. An empty result with inputRefused set means the text was rejected.
QString CCVNTARQAdapter::prepareInputFileContents(QString operation)
{
    WYN_INFO(QStringLiteral("In CCVNTARQAdapter::prepareInputFileContents():\n"));
    // Cleared on each call, so that a refusal of an earlier operation does not block this one.
    inputRefused = false;
    QString text;
    QStringList values;
    if (debranded)
    {
        // canonicalPath() is empty when the folder does not exist; the engine folder then takes
        // its place.
        QString folder = CGlobal::g_tmpDir.canonicalPath();
        WYN_INFO(QStringLiteral("Path for tarq debug log directory: %1").arg(folder));
        if (folder.isEmpty())
        {
            WYN_INFO(QStringLiteral("TEMP path is empty passing %1 as debuglogdir").arg(engineFolder));
            folder = engineFolder;
        }
        // This line ends with its own line feed because the next piece of text does not start with
        // one.
        text += QStringLiteral("DEBUGLOGDIR=") + folder + QLatin1Char('\n');
        values << folder;
    }
    text += QStringLiteral("SILENT=YES\nSOURCEPATH=") + sourcePath;
    values << sourcePath;
    const bool directDeploy = metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("DirectDeploy"));
    // Stage and verify only simulate: they ask for a dry run with a combined report in the engine
    // folder. A deployment gets none of these lines, and omits components with failed dependencies
    // only when DirectDeploy is set.
    if (operation != Deploy)
    {
        text += QStringLiteral(
                    "\nDRYRUN=YES\nCOMBINED_REPORT=YES\nONFAILEDDEPENDENCY=OMITCOMPONENT\nREPORTDIR=") +
                engineFolder;
        values << engineFolder;
    }
    else if (directDeploy)
        text += QStringLiteral("\nONFAILEDDEPENDENCY=OMITCOMPONENT");
    applyInstallationOptions(operation, text);
    // The text is logged before the login is appended, which keeps the user name and password out
    // of this message. Moving it further down would put them in the log.
    WYN_INFO(QStringLiteral("TARQ input file content is %1").arg(text));

    // The version is read as one decimal number: "8.2" passes and "7.5" does not. Text that is no
    // such number, an empty one included, gives 0 and leaves the section out.
    if (engineVersion.toDouble() >= CredentialSectionVersion)
    {
        QString user;
        QString password;
        metadata.dataInterface().adapter().getNimoCredentials(user, password);
        // Both parts are needed; with just one of them the whole section is left out.
        if (!user.isEmpty() && !password.isEmpty())
        {
            // This line feed ends the last option line, and the one in front of the section name
            // then leaves an empty line between them.
            text += QLatin1Char('\n');
            text += QLatin1Char('\n') + TARQ_INPUTFILE_SECTION_TARGETS;
            text += QLatin1Char('\n') + TARQ_INPUTFILE_HOST;
            text += QLatin1Char('\n') + TARQ_INPUTFILE_USECURRENTCREDENTIAL;
            text += QLatin1Char('\n') + TARQ_INPUTFILE_OPTION_NIMO_USERNAME + QLatin1Char('=') + user;
            text += QLatin1Char('\n') + TARQ_INPUTFILE_OPTION_NIMO_PASSWORD + QLatin1Char('=') + password;
            text += QLatin1Char('\n') + TARQ_INPUTFILE_SECTION_END;
            values << user << password;
            WYN_INFO(
                QStringLiteral("Additional information required by TARQ to run in Nimo High Security Mode is "
                               "added"));
        }
        password.fill(QLatin1Char('\0'));
    }
    // Values go into the file as they are: one holding a line break would add
    // lines of its own (a second SOURCEPATH, an option, a section end), so such
    // a file is not written at all.
    for (const QString& value : values)
    {
        if (breaksLines(value))
        {
            WYN_ERROR(
                QStringLiteral("A value of the TARQ input file holds a line break; the input file is not "
                               "written"));
            // The caller gets only an empty text back, so this flag is what marks it as a refusal.
            // The text may already hold the login and is overwritten first.
            inputRefused = true;
            text.fill(QLatin1Char('\0'));
            return QString();
        }
    }
    return text;
}

void CCVNTARQAdapter::updateTPMFlag(QStringList& arguments, QString& text)
{
    // Only 0 means a TPM that is present and enabled; an absent TPM and a
    // failed query (the REST lock not taken) both leave the run as it is.
    if (metadata.dataInterface().adapter().tpmCheck() != 0)
        return;
    WYN_INFO(QStringLiteral("TPMModule is Enabled and Present, hence passing tpmbypass flag"));
    WYN_LOG(CLogger::INFO, QStringLiteral("TARQ version %1 ").arg(engineVersion), 7);
    // The version is compared as a whole text. For "7.4" and "7.5" the setting is a command-line
    // switch, with a different name in each, and the input text stays as it was.
    if (engineVersion == QLatin1String("7.4"))
        arguments << CVNTARQ_TPMBYPASS;
    else if (engineVersion == QLatin1String("7.5"))
        arguments << CVNTARQ_IGNORETPM;
    else
    {
        WYN_INFO(QStringLiteral("Added TPMBYPASS=YES in the inputfile"));
        text += QStringLiteral("TPMBYPASS=YES\n");
    }
}

// The switch for the encrypted file and the file's path go in last and side by side. A stage run
// gives -overridedb, -inputfileenc and the path; a verify run gives only the last two.
void CCVNTARQAdapter::getCommandArgList(QStringList& arguments, QString inputFile, QString operation)
{
    if (operation == Stage)
        arguments << CVNTARQ_OVERRIDE_DB;
    else if (operation == Deploy && metadata.getBool(CVNTOOLS_SETTINGS_NS, QStringLiteral("IgnoreWarnings")))
        arguments << CVNTARQ_IGNORE_WARN;
    arguments << CVNTARQ_INPUT_FILE_ENC << inputFile;
}

// Makes a new key on each call, encrypts the text with it, writes the file and only then hands out
// the key. A failure in an earlier step leaves the caller's key as it was, and a failing code of
// the crypto object is returned unchanged.
RetCode CCVNTARQAdapter::createEncryptedInputFile(QString text, QString filePath, QString& key)
{
    CCryptoInterfaceLinux crypto(InputKeyBytes);
    int code = crypto.generateKey(CCryptoInterface::SessionKey);
    if (code != 0)
        return code;
    QString encrypted;
    code = crypto.encrypt(text, encrypted);
    text.fill(QLatin1Char('\0'));
    if (code != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to encrypt TARQ input file"));
        return code;
    }
    // Owner-only: the file carries the controller login when the engine needs it.
    if (!CAtomicFile::replace(filePath, encrypted.toLatin1(), 0600))
    {
        WYN_ERROR(QStringLiteral("Failed to create the encrypted TARQ input file"));
        return RC_FAILURE;
    }
    code = crypto.exportKey(CCryptoInterface::SessionKey, key, false);
    if (code != 0)
    {
        WYN_ERROR(QStringLiteral("Failed to export the key used to encrypt TARQ input file"));
        return code;
    }
    return RC_SUCCESS;
}
