/*
 * Builds the application object that ties adapter, settings, data interface and record store
 * together, and prepares the login a command runs with. Entry code registers the executor
 * factories and the pass check as static pointers, and executorFactory later makes a factory for
 * one caller's flags from them. For a command, handleNimoCredentials takes the login and
 * certificate entries out of the parameter list and passes them to the adapter and the settings,
 * prompting on the console for what is missing. Service state changes go through setServiceState,
 * which also resets the stored login's read flag on a stop.
 */
#include "cvntoolsapplication.h"

#include "recordnames.h"
#include "constants.h"
#include "global.h"
#include "logger.h"
#include "recordfile.h"

#include <QFile>

#include <cstdio>

std::atomic<bool> CCVNTOOLSApplication::killSignalReceived(false);
CCVNTOOLSApplication::PassCheck CCVNTOOLSApplication::s_passCheck = nullptr;

void CCVNTOOLSApplication::setPassCheck(PassCheck check)
{
    s_passCheck = check;
}

const CExecutorFactories* CCVNTOOLSApplication::s_factories = nullptr;

// Keeps the bare pointer without taking ownership, so the factories must outlive every later
// executorFactory call.
void CCVNTOOLSApplication::setExecutorFactories(const CExecutorFactories* factories)
{
    s_factories = factories;
}

std::unique_ptr<CExecutorFactory>
CCVNTOOLSApplication::executorFactory(CWYNMetadataInterface& metadata, CZRVAdapter& adapter,
                                      CZRVInterface& zrvInterface, bool consoleOff, bool offlineEnvironment,
                                      bool silent, bool dunmereMode)
{
    if (s_factories == nullptr)
    {
        WYN_ERROR(QStringLiteral("No executor factory was given to the application"));
        return nullptr;
    }
    return s_factories->make(metadata, adapter, zrvInterface, consoleOff, offlineEnvironment, silent,
                             dunmereMode);
}

CCVNTOOLSApplication::CCVNTOOLSApplication(int& argc, char** argv, bool offlineEnvironment,
                                           bool kyv10OrHigher)
    : CCVNTOOLSApplication(argc, argv, offlineEnvironment, kyv10OrHigher, SelfUpdateLimits())
{
}

// Members are built in declaration order: m_adapter comes first, and m_zrvInterface and m_store
// are not yet constructed when they are passed to m_metadata. The base class comes before them
// all, which applicationDirPath() needs. m_argc is copied after the base constructor, which may
// lower argc by removing Qt's own options.
CCVNTOOLSApplication::CCVNTOOLSApplication(int& argc, char** argv, bool offlineEnvironment,
                                           bool kyv10OrHigher, SelfUpdateLimits limits)
    : QCoreApplication(argc, argv),
      m_adapter(QCoreApplication::applicationDirPath(), offlineEnvironment, kyv10OrHigher),
      m_metadata(m_zrvInterface, m_store, offlineEnvironment), m_zrvInterface(m_adapter, offlineEnvironment),
      m_store(offlineEnvironment, kyv10OrHigher, m_adapter), m_offlineEnvironment(offlineEnvironment),
      m_kyv10OrHigher(kyv10OrHigher), m_argc(argc), m_argv(argv), m_selfUpdateLimits(limits)
{
    CGlobal::g_wynBinDir = QDir(QCoreApplication::applicationDirPath());
}

CCVNTOOLSApplication::~CCVNTOOLSApplication() = default;

void CCVNTOOLSApplication::getArgumentsOnLinux(QStringList& arguments)
{
    arguments.clear();
    // Stops at the count or at a null entry, whichever comes first. The program name stays in as
    // the first element; parseOnDemandCommand drops it.
    for (int i = 0; i < m_argc && m_argv[i] != nullptr; ++i)
        arguments.append(QString::fromLocal8Bit(m_argv[i]));
}

void CCVNTOOLSApplication::callDeleteSession()
{
    QString etag;
    m_adapter.deleteSession(etag);
}

int CCVNTOOLSApplication::setServiceState(QString state)
{
    m_metadata.readNimoCredentials();
    int result = 0;
    // The stored state is compared without regard to case and written when it differs, so
    // repeating a state costs no write. The test for "Stopped" below is case-sensitive and runs
    // even when nothing was written.
    if (m_metadata.getString(CVNTOOLS_NS, QStringLiteral("ServiceState"))
            .compare(state, Qt::CaseInsensitive) != 0)
        result = m_metadata.setString(CVNTOOLS_NS, QStringLiteral("ServiceState"), state);
    if (state == QLatin1String("Stopped") && markLoginRead(false))
        WYN_INFO(QStringLiteral("Successfully set the isread flag to false"));
    // Reports the settings write alone; a login that could not be marked does not change the
    // result.
    return result;
}

bool CCVNTOOLSApplication::markLoginRead(bool isRead)
{
    // The lock is held from the read to the write, until the function returns. Reading before
    // taking it could overwrite a login stored in between.
    CRecordFileLock lock(RecordName::Login);
    if (!lock.isLocked())
        return false;
    QSharedPointer<CHIntent> login = lock.read();
    if (login.isNull())
        return false;
    login->amm(QStringLiteral("isread"), isRead);
    return lock.write(*login);
}

// Removes the login entries from parameters in place, so the executor built later from the same
// list does not see them. Without a user name the stored login is read and a password given alone
// is ignored. With one, the login is set for this run, and for command 6 it is also tested and
// saved.
bool CCVNTOOLSApplication::handleNimoCredentials(int commandId, QSharedPointer<CHIntent> command,
                                                 QList<QSharedPointer<CHIntent>>& parameters)
{
    Q_UNUSED(command);
    WYN_INFO(QStringLiteral("In handleNimoCredentials()"));
    QString userName;
    QString password;
    // The index advances only past entries that stay. With NIMOUSERNAME, NIMOPASSWORD and one
    // other parameter, two removals happen at index 0, then the other entry moves the index to 1
    // and the loop ends. A null entry gets an empty name, matches nothing and stays.
    for (int i = 0; i < parameters.size();)
    {
        const QSharedPointer<CHIntent>& parameter = parameters.at(i);
        bool ok = false;
        const QString name =
            parameter.isNull() ? QString() : parameter->getStringMember(QStringLiteral("parameter_name"), ok);
        const QString value = parameter.isNull()
                                  ? QString()
                                  : parameter->getStringMember(QStringLiteral("parameter_value"), ok);
        if (name.compare(QLatin1String("NIMOUSERNAME"), Qt::CaseInsensitive) == 0)
            userName = value;
        else if (name.compare(QLatin1String("NIMOPASSWORD"), Qt::CaseInsensitive) == 0)
            password = value;
        else if (name.compare(QLatin1String("NIMOCERTIFICATE"), Qt::CaseInsensitive) == 0)
        {
            QString keyPath;
            QString keyPassword;
            // The key questions are asked only when the certificate file exists, and the password
            // question only when the key file does too. Otherwise the adapter still gets the
            // certificate value, with whatever was left empty.
            if (QFile::exists(value))
            {
                keyPath = CGlobal::getContentFromConsole(QStringLiteral("Enter private key path :"), true)
                              .trimmed();
                if (QFile::exists(keyPath))
                {
                    const QString answer =
                        CGlobal::getContentFromConsole(
                            QStringLiteral("Does private key has an associated password(yes/no) :"), true)
                            .trimmed();
                    if (answer.contains(QLatin1String("yes"), Qt::CaseInsensitive))
                        keyPassword = CGlobal::getContentFromConsole(
                                          QStringLiteral("Enter private key password :"), false)
                                          .trimmed();
                }
            }
            m_adapter.setNimoCertificate(value, keyPath, keyPassword);
        }
        else
        {
            ++i;
            continue;
        }
        // The parameter reference points into the list and is invalid after this removal; name and
        // value are copies.
        parameters.removeAt(i);
    }

    if (userName.isEmpty())
    {
        m_metadata.readNimoCredentials();
        return true;
    }
    if (password.isEmpty())
        password =
            CGlobal::getPassword(QStringLiteral("Provide Nimo password for Nimo username: ")).trimmed();
    // An empty answer would only be refused by the controller, after every
    // retry of every request: the command stops here instead.
    if (password.isEmpty())
    {
        const QString text =
            QStringLiteral("The Nimo password for Nimo username %1 is empty; nothing was done")
                .arg(CLogger::escapeControls(userName));
        WYN_INFO(text);
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        return false;
    }
    m_metadata.setNimoCredentials(userName, password);

    // Other commands use the login for this run without testing or storing it here.
    if (commandId != 6)
        return true;
    QString etag;
    QString message;
    bool saved = false;
    // The login set above is tried against the controller before it is saved, so a refused one is
    // never written to the settings. The function then returns false and the command stops.
    if (m_adapter.isNIMOAccessible(etag))
    {
        saved = m_metadata.saveNimoCredentials(userName, password) == 0;
        message = saved ? QStringLiteral(
                              "Successfully saved Nimo credentials. Use the command wyn -clearnimocreds to "
                              "clear stored Nimo credentials.")
                        : QStringLiteral("Error while saving credentials to database.");
    }
    else
        message = QStringLiteral("Nimo cannot be accessed with the username and password supplied.");
    CGlobal::printOnConsole(message, true);
    WYN_INFO(message);
    return saved;
}
