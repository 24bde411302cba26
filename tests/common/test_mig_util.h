// Fixtures of a previous installation, built by the migration tests themselves.
#pragma once

#include "logcapture.h"

#include "global.h"
#include "hintent.h"
#include "logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include <unistd.h>
// An old database in the active-record layout with one login row per entry
// (member name -> text value; "providertype" and "isread" get their own kinds).
inline bool migMakeOldDatabase(const QString& path,
                               const std::vector<std::map<std::string, std::string>>& rows,
                               bool withTable = true)
{
    // SQLite creates a missing file but not a missing folder, so the folder has to exist before
    // the open.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A database left by an earlier call would make CREATE TABLE fail, so the old file goes first.
    QFile::remove(path);
    sqlite3* db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK)
        return false;
    std::string sql;
    if (withTable)
    {
        sql =
            "CREATE TABLE CWYNNimoDetails (h_id_h_LONGLONG INTEGER PRIMARY KEY AUTOINCREMENT, "
            "attachable_id_h_LONGLONG INTEGER, attachable_type_h_STRING TEXT, created_at_h_STRING TEXT, "
            "update_at_h_STRING TEXT, nimoname_h_STRING TEXT, passphrase_h_STRING TEXT, username_h_STRING "
            "TEXT, "
            "password_h_STRING TEXT, certificatepath_h_STRING TEXT, privatekeypath_h_STRING TEXT, "
            "privatekeypassword_h_STRING TEXT, providertype_h_LONGLONG INTEGER, wynversionDB_h_STRING TEXT, "
            "isread_h_BOOL VARCHAR(6));"
            "CREATE TABLE CWYNNimoDetails_polymorphic (h_id INTEGER PRIMARY KEY AUTOINCREMENT, parent_id "
            "INTEGER "
            "NOT NULL, child_id INTEGER NOT NULL, child_type TEXT NOT NULL, child_name TEXT NOT NULL);";
    }
    else
    {
        sql = "CREATE TABLE Other (x_h_STRING TEXT);";
    }
    // With withTable false there is no CWYNNimoDetails, so pass no rows then: an INSERT would fail
    // and turn the result false.
    for (const auto& row : rows)
    {
        std::string cols =
            "attachable_id_h_LONGLONG,attachable_type_h_STRING,providertype_h_LONGLONG,isread_h_BOOL";
        std::string vals = "-1,'',0,'FALSE'";
        // One pass extends both lists, so names and values stay paired: username with bob adds
        // ",username_h_STRING" to cols and ",'bob'" to vals. Values go in unescaped and must hold
        // no single quote.
        for (const auto& kv : row)
        {
            cols += "," + kv.first + "_h_STRING";
            vals += ",'" + kv.second + "'";
        }
        sql += "INSERT INTO CWYNNimoDetails (" + cols + ") VALUES (" + vals + ");";
    }
    char* error = nullptr;
    // The whole text runs in one call and stops at the first error; statements before it keep
    // their effect.
    const bool ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK;
    // error stays null on success, and sqlite3_free accepts null.
    sqlite3_free(error);
    sqlite3_close(db);
    return ok;
}

inline std::string migReadFile(const QString& path)
{
    QFile f(path);
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}

inline void migWriteFile(const QString& path, const QByteArray& text)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed open writes nothing and is not reported to the caller.
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(text);
}
