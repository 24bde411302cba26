// The controller's virtual drives as the host sees them. An insert fetches the image from its
// URI (HTTP or HTTPS, as the controller's firmware fetches from a web server) and, when the
// controller runs inside a test host, presents it there: a DVD as a new USB CD-ROM drive
// ("/proc/sys/dev/cdrom/info", "/sys/block/srN/device/{vendor,model}" and "/dev/srN", which the
// host's mount stand-in resolves to the fetched image), a floppy as the virtual USB floppy that
// the host's OS mounts by itself ("/dev/usbN" on "/media/usbN", read through fusefat). An eject
// takes the drive or the mount away again.
#pragma once

#include <json/json.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimo
{

class CVirtualMedia
{
public:
    // stateDir holds the fetched images; presentToHost: the process runs inside a test host and
    // may change the host's /proc/sys/dev, /sys/block and /media.
    CVirtualMedia(const std::string& stateDir, bool presentToHost);
    // Takes every presented drive and floppy away.
    ~CVirtualMedia();
    CVirtualMedia(const CVirtualMedia&) = delete;
    CVirtualMedia& operator=(const CVirtualMedia&) = delete;

    // Test faults: the fetch fails; the drive appears this many ms after the reply.
    std::function<bool()> fetchFails;
    std::function<int64_t()> appearDelayMs;
    // A journal entry for what happens after the reply (a delayed appearance).
    std::function<void(Json::Value)> journal;

    // Fetches and presents the image at uri for the device (its Redfish path and "MediaTypes").
    // False with the reason when the image cannot be fetched; record gets what was done.
    bool insert(const std::string& device, const Json::Value& mediaTypes, const std::string& uri,
                std::string& error, Json::Value& record);
    void eject(const std::string& device, Json::Value& record);

private:
    struct Presented
    {
        bool dvd = true;
        std::string image; // the fetched file
        std::string name;  // "sr0" or "usb0", once it has appeared
        uint64_t generation = 0;
    };
    bool fetch(const std::string& uri, const std::string& file, std::string& error);
    void present(Presented& p, Json::Value& record);
    void takeAway(Presented& p, Json::Value& record);
    bool presentDvd(Presented& p, std::string& error);
    void removeDvd(const Presented& p);
    bool presentFloppy(Presented& p, std::string& error);
    void removeFloppy(const Presented& p);

    std::string m_stateDir;
    bool m_toHost;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    uint64_t m_generation = 0;
    std::map<std::string, Presented> m_devices; // by the device's normalized path
    std::vector<std::thread> m_pending;         // delayed appearances
};

} // namespace nimo
