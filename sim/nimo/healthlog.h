// The controller's health log (service 0x11): classes, feeders, code and field
// descriptions, and the records logged.
#pragma once

#include "boundedlog.h"
#include "wire.h"

#include <json/json.h>

#include <cstdio>
#include <deque>
#include <map>
#include <string>

namespace nimo
{

class CHealthLog
{
public:
    // Handles one 1008-byte request; fills the reply payload from offset 8.
    // forgetFeeders: the controller loses its feeders at the next field description,
    // which answers 5; cleared when that happened.
    void handle(const Bytes& req, Bytes& reply, Json::Value& journal, bool& forgetFeeders);
    // Everything but the records.
    Json::Value toJson() const;
    // healthlog.json: toJson() with "Records", the spilled records first, then those in memory.
    bool writeJson(FILE* out);
    // Older records move to this file (one compact record a line) once those in memory pass
    // kRecordMemoryBytes; a file left by an earlier run is removed.
    void setSpillFile(const std::string& path) { m_records.setSpillFile(path); }

    // The records' bound in memory, in bytes of their compact JSON text.
    static constexpr size_t kRecordMemoryBytes = 4u << 20;

    static constexpr int32_t kInvalidHandle = 5;

private:
    struct Feeder
    {
        std::string name;
        uint32_t cls = 0, flags = 0, recordSize = 0, count = 0, code = 0;
        std::vector<std::vector<uint32_t>> filters;
    };
    struct CodeInfo
    {
        Bytes descriptor;
        std::map<int, Bytes> fields; // by field index
    };
    void logData(uint32_t op, const Bytes& req, Bytes& reply, Json::Value& journal);
    void fileOp(uint32_t op, const Bytes& req, Bytes& reply, Json::Value& journal);
    void openFeeder(const Bytes& req, Bytes& reply, Json::Value& journal);
    void describe(std::map<uint32_t, Feeder>::iterator feeder, const Bytes& req, Bytes& reply,
                  Json::Value& journal, bool& forgetFeeders);
    Json::Value decodeRecord(uint32_t cls, uint32_t code, const Bytes& data) const;
    void keepRecord(const Json::Value& record);

    std::map<std::string, uint32_t> m_classes;                 // name -> number
    std::map<uint32_t, Feeder> m_feeders;                      // handle -> feeder
    std::map<std::pair<uint32_t, uint32_t>, CodeInfo> m_codes; // (class, code)
    uint32_t m_nextHandle = 0x100;
    // The small remote file store of group 1: one flat folder.
    struct OpenFile
    {
        std::string name;
        size_t pos = 0;
        bool write = false, append = false;
    };
    void openFile(const Bytes& req, Bytes& reply, Json::Value& journal);
    void readOpen(std::map<int32_t, OpenFile>::iterator file, const Bytes& req, Bytes& reply);
    void writeOpen(std::map<int32_t, OpenFile>::iterator file, const Bytes& req, Bytes& reply);
    void seekOpen(std::map<int32_t, OpenFile>::iterator file, const Bytes& req, Bytes& reply);
    void readFolder(const Bytes& req, Bytes& reply);
    std::map<std::string, Bytes> m_files;
    std::map<int32_t, OpenFile> m_open;
    std::map<int32_t, size_t> m_dirs; // directory handle -> next entry
    int32_t m_nextFile = 3;
    // The records as compact JSON text.
    CBoundedLog m_records{"health-log records", kRecordMemoryBytes};
};

} // namespace nimo
