/*
 * Keeps a metadata reference and output choices; printResults uses none of them and only logs an
 * error instead of reporting.
 */
#include "report.h"

#include "global.h"

CCVNToolsReport::CCVNToolsReport(CWYNMetadataInterface& metadata, QString fileName, bool toFile)
    : m_metadata(metadata), m_fileName(fileName), m_toFile(toFile)
{
}

CCVNToolsReport::~CCVNToolsReport() = default;

void CCVNToolsReport::printResults(bool offlineEnvironment)
{
    Q_UNUSED(offlineEnvironment);
    WYN_ERROR(QStringLiteral("The status report is not built yet"));
}
