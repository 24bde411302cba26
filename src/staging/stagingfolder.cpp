#include "stagingfolder.h"

#include "constants.h"
#include "global.h"
#include "wynmetadatainterface.h"

namespace
{
const QString Member = QStringLiteral("StagingDirectory");
// Where an older agent on Windows kept its staging folder by default.
const QString WindowsDefault =
    QStringLiteral("Windows\\System32\\config\\systemprofile\\AppData\\Local\\wyn");

// Today's default: the staging folder inside the agent's temporary folder.
QString todaysDefault()
{
    return CGlobal::g_engineTmpDir.absoluteFilePath(STAGING_DIRECTORY_NAME);
}
} // namespace

CStagingFolder::CStagingFolder(CWYNMetadataInterface& metadata)
    : m_metadata(metadata), m_path(metadata.getString(CVNTOOLS_NS, Member))
{
}

bool CStagingFolder::leaveWindowsDefault()
{
    if (!m_path.contains(WindowsDefault, Qt::CaseInsensitive))
        return false;
    WYN_INFO(
        QString("Current Staging directory is %1, installation might fail for some components.").arg(m_path));
    // The temporary folder itself holds the agent's own files, which the run's clear would empty:
    // the run stages in today's default inside it instead.
    m_path = todaysDefault();
    WYN_INFO(QString("Changing the Staging directory to %2.").arg(m_path));
    return true;
}

bool CStagingFolder::leaveBrandedFolder()
{
    const QString branded = CGlobal::g_oldCVNWYNDir.absoluteFilePath(STAGING_DIRECTORY_NAME);
    if (m_path.compare(branded, Qt::CaseInsensitive) != 0)
        return false;
    WYN_INFO(QStringLiteral("Updating branded staging directory to debranded one"));
    m_path = todaysDefault();
    WYN_INFO(QString("The new staging directory is: %1").arg(m_path));
    if (m_metadata.setString(CVNTOOLS_NS, Member, m_path) != 0)
        WYN_INFO(QStringLiteral("Failed to update the new staging directory in ZRV"));
    return true;
}

safepath::Outcome CStagingFolder::open(bool make)
{
    m_handle.reset();
    return safepath::openOwnedFolder(m_path, make, m_handle);
}
