// `pelcor doctor` on Linux: whether this user may open the port for
// reading and writing, from its owner, group and mode against the groups of
// this login session and those the user database gives (doctor_linux.h).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "tools/base/console.h"
#include "tools/doctor/doctor_checks.h"
#include "tools/doctor/doctor_linux.h"

namespace pelcor::cli {

namespace {

// Falls back to "user N" when the user database has no entry for the uid, so the report can still
// name an owner that is unknown on this machine.
std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "user " + std::to_string(uid);
}

// Falls back to "group N" when getgrgid finds no entry for the gid.
std::string GroupName(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : "group " + std::to_string(gid);
}

// The groups of this process, as the kernel checks them.
bool InSessionGroup(gid_t gid) {
  // The effective group is checked apart, since POSIX leaves open whether getgroups includes it.
  if (::getegid() == gid) return true;
  // A first call with size 0 only counts the supplementary groups, and a second call fills a
  // vector of that size. A failed count gives an empty vector, and a failed fill gives false, so
  // either failure reads as not in the group.
  const int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(n > 0 ? n : 0);
  if (n > 0 && ::getgroups(n, groups.data()) < 0) return false;
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

// Whether the user database puts `uid` in `gid`, as a new login would.
bool ListedInGroup(uid_t uid, gid_t gid) {
  const passwd* pw = ::getpwuid(uid);
  if (pw == nullptr) return false;
  // The primary group from the passwd entry counts as membership, since it is usually not listed
  // among the group's members.
  if (pw->pw_gid == gid) return true;
  const std::string name = pw->pw_name;
  const group* gr = ::getgrgid(gid);
  if (gr == nullptr) return false;
  // gr_mem is a null-terminated list of user names, so membership is matched by name rather than
  // uid.
  for (char** member = gr->gr_mem; *member != nullptr; ++member) {
    if (name == *member) return true;
  }
  return false;
}

// The mode is masked to 07777 to drop the file-type bits, so a crw-rw---- root:dialout device
// reads "root:dialout, mode 0660".
std::string Owners(const struct stat& st) {
  return UserName(st.st_uid) + ":" + GroupName(st.st_gid) +
         Fmt(", mode %04o", static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

void ReportAccess(const std::string& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  const std::string owners = Owners(st);
  if (me == 0) {
    Report(Mark::kOk, "you are root, who may open " + path +
                          " whatever its owner and mode (" + owners + ")");
    return;
  }
  const std::string user = UserName(me);
  const std::string group = GroupName(st.st_gid);
  const mode_t mode = st.st_mode;
  // The group is counted as allowed only with both bits 040 (read) and 020 (write) set.
  const bool group_may = (mode & 060) == 060;
  // faccessat with AT_EACCESS checks the effective ids, as open would, and decides ok or problem.
  // The mode tests that follow only pick the explanation, in order: owner, session group,
  // everyone. When none of them matches, the grant is put down to an access list, e.g. mode 0600
  // root:root yet access succeeds.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) {
    std::string why;
    if (st.st_uid == me && (mode & 0600) == 0600) {
      why = "it is yours";
    } else if (group_may && InSessionGroup(st.st_gid)) {
      why = "you are in its group " + group;
    } else if ((mode & 06) == 06) {
      why = "everyone may";
    } else {
      why = "an access list allows it (see `getfacl " + path + "`)";
    }
    Report(Mark::kOk, user + " may read and write " + path + ": " + why + " (" +
                          owners + ")");
    return;
  }
  std::string text =
      user + " may not read and write " + path + " (" + owners + "): ";
  // On refusal, this tells a group membership the database has but this session lacks apart from
  // no membership at all.
  if (group_may && ListedInGroup(me, st.st_gid)) {
    text += "the user database puts " + user + " in the group " + group +
            ", but this login session does not have that group yet: log "
            "in again (or run `newgrp " +
            group + "` in this shell)";
  } else if (group_may) {
    text += user + " is not in its group " + group + ": `sudo usermod -aG " +
            group + " $USER`, then log in again";
  } else {
    text +=
        "no group may, so only its owner and root may open it; give it a "
        "group with a udev rule (GROUP=\"dialout\", MODE=\"0660\"), then "
        "`sudo usermod -aG dialout $USER`";
  }
  Report(Mark::kProblem, text);
}

}  // namespace pelcor::cli
