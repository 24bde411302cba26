#!/usr/bin/python3
"""Drives nimo-sim's HTTPS service with Debian's packaged Redfish clients.

Usage: redfish_clients.py PORT CA_FILE
Exit 0 when every client did what it should, 1 on the first failure, 77 when a client is
not installed (the test then skips with this output).
"""
import os
import shutil
import subprocess
import sys

# requests lets these override a session's own CA file; the test CA is the one to trust.
for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
    os.environ.pop(name, None)

PORT, CA = sys.argv[1], sys.argv[2]
# An image the controller can fetch (the test serves it).
IMAGE = sys.argv[3]
BASE = "https://127.0.0.1:" + PORT
ADMIN, PASSWORD = "admin", "nimo-admin-pass"

missing = []
try:
    import requests
except ImportError:
    missing.append("python3-requests")
try:
    import sushy
except ImportError:
    missing.append("python3-sushy")
if not shutil.which("redfishtool"):
    missing.append("redfishtool")
if missing:
    print("not installed: " + ", ".join(missing) + " (scripts/setup installs them)")
    sys.exit(77)


def check(what, condition, detail=""):
    if not condition:
        print("FAILED: " + what + (": " + str(detail) if detail else ""))
        sys.exit(1)
    print("ok: " + what)


def with_requests():
    s = requests.Session()
    s.verify = CA  # the test CA; the certificate names 127.0.0.1
    r = s.get(BASE + "/redfish")
    check("requests: version document", r.status_code == 200 and r.json() == {"v1": "/redfish/v1/"}, r.text)
    r = s.post(BASE + "/redfish/v1/SessionService/Sessions", json={"UserName": ADMIN, "Password": PASSWORD})
    check("requests: login", r.status_code == 201 and r.headers.get("X-Auth-Token"), r.text)
    s.headers["X-Auth-Token"] = r.headers["X-Auth-Token"]
    session = r.headers["Location"]
    r = s.get(BASE + "/redfish/v1/Systems/1")
    check("requests: GET with ETag and Allow", r.status_code == 200 and r.headers.get("ETag") and
          "PATCH" in r.headers.get("Allow", ""), r.headers)
    check("requests: kept alive", r.headers.get("Connection") == "Keep-Alive", r.headers)
    etag = r.headers["ETag"]
    r = s.patch(BASE + "/redfish/v1/Systems/1", json={"AssetTag": "requests"}, headers={"If-Match": etag})
    check("requests: PATCH with If-Match", r.status_code == 200 and r.json()["AssetTag"] == "requests", r.text)
    r = s.patch(BASE + "/redfish/v1/Systems/1", json={"AssetTag": "stale"}, headers={"If-Match": etag})
    check("requests: stale If-Match", r.status_code == 412, r.status_code)
    r = s.head(BASE + "/redfish/v1/Systems/1")
    check("requests: HEAD", r.status_code == 200 and r.content == b"", r.content[:80])
    r = s.delete(BASE + "/redfish/v1")
    check("requests: DELETE of the service root refused", r.status_code == 405 and "Allow" in r.headers, r.status_code)
    r = s.post(BASE + "/redfish/v1/UpdateService/UpdateTaskQueue", json={"Name": "requests item"})
    check("requests: POST into a collection", r.status_code == 201, r.text)
    r = s.delete(BASE + r.headers["Location"])
    check("requests: DELETE of the created member", r.status_code == 200, r.text)
    r = s.delete(BASE + session)
    check("requests: logout", r.status_code == 200, r.text)
    r = s.get(BASE + "/redfish/v1/Systems/1")
    check("requests: token gone after logout", r.status_code == 401, r.status_code)


def with_sushy():
    root = sushy.Sushy(BASE + "/redfish/v1/", username=ADMIN, password=PASSWORD, verify=CA)
    system = root.get_system("/redfish/v1/Systems/1")
    check("sushy: system", system.identity == "1", system.identity)
    check("sushy: boot", system.boot.enabled is not None, system.boot)
    allowed = system.get_allowed_reset_system_values()
    check("sushy: reset values", sushy.RESET_FORCE_RESTART in allowed, allowed)
    system.reset_system(sushy.RESET_FORCE_RESTART)
    check("sushy: reset", True)
    manager = root.get_manager("/redfish/v1/Managers/1")
    media = manager.virtual_media.get_members()
    check("sushy: virtual media", len(media) == 2, len(media))
    dvd = [m for m in media if m.identity == "2"][0]
    dvd.insert_media(IMAGE)
    dvd.refresh()
    check("sushy: insert media", dvd.inserted and dvd.image == IMAGE, dvd.image)
    dvd.eject_media()
    dvd.refresh()
    check("sushy: eject media", not dvd.inserted, dvd.inserted)
    update = root.get_update_service()
    update.simple_update("https://127.0.0.1/firmware.bin")
    check("sushy: simple update", True)
    sessions = root.get_session_service().sessions.get_members()
    check("sushy: sessions listed", len(sessions) >= 1, len(sessions))


def with_redfishtool():
    common = ["redfishtool", "-r", "127.0.0.1:" + PORT, "-S", "Always", "-u", ADMIN, "-p", PASSWORD, "-T", "20"]
    for args in (["versions"], ["Systems", "-I", "1", "get"], ["-A", "Session", "Managers", "-I", "1", "get"],
                 ["-A", "Session", "Systems", "-I", "1", "reset", "ForceRestart"]):
        p = subprocess.run(common + args, capture_output=True, text=True, timeout=60)
        check("redfishtool " + " ".join(args), p.returncode == 0, p.stdout + p.stderr)


with_requests()
with_sushy()
with_redfishtool()
print("all clients ok")
