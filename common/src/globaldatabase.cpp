// CGlobal::setDatabase: opens the agent's local database and creates its tables.

#include "global.h"

#include "dbconnectionpool.h"
#include "hintent.h"
#include "logger.h"

namespace
{
// Sets the file name of the connection pool, has the tables created and registers a log file for
// the database if there is a logger.
const QString kLocalDatabase = WYN_LOCAL_DATABASE;
}

int CGlobal::setDatabase()
{
    int result = 0;
    if (!CDBConnectionPool::getInstance()->setFileName(kLocalDatabase))
    {
        WYN_LOG(CLogger::ERROR, QStringLiteral("Failed to set up the local database %1").arg(kLocalDatabase),
                0);
        result = 1;
    }
    // Runs even when the file name was refused, so both failures get logged; the result is 1 if
    // either step failed, otherwise 0.
    if (!CHIntent::initializeDataBase())
    {
        WYN_LOG(CLogger::ERROR,
                QStringLiteral("Failed to create the tables of the local database %1").arg(kLocalDatabase),
                0);
        result = 1;
    }
    if (gp_logger)
        gp_logger->registerLogFile(g_engineTmpDir.absoluteFilePath(QStringLiteral("database.log")),
                                   QStringLiteral("Database Log"));
    return result;
}
