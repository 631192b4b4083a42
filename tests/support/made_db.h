// A sample database made once per build and copied for every test that asks for the same one: the
// suites that each start from the sample catalogue loaded by `sampledb` pay for the load once, not
// once per test. The first caller runs the steps (under a lock, so that tests running side by side
// wait for it); later callers copy the result. A copy is the caller's own to change.
#pragma once
#include <string>
#include <vector>

// Makes `db` (a path that does not exist yet) a copy of the database that the `sampledb` steps
// make. A step is the arguments after "sampledb" as one shell text, with "{db}" for the database's
// directory and "{0}", "{1}", ... for the paths in inputs. What names the made database is the
// steps' text, the inputs' contents (never their paths) and the sampledb program's size and time,
// so a rebuilt program or a changed input makes it anew, and so does an hour's age. False when a
// step or the copy failed.
bool CopyOfMadeDatabase(const std::string& db, const std::vector<std::string>& steps,
                        const std::vector<std::string>& inputs = {});
