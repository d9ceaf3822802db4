#!/usr/bin/env python3
"""docs/api.md against the code: its generated tables are what the scripts
make from the code today, and its table of the daemon's actions has a row
for every action the daemon dispatches and none for an action it does not.
A new action, code or sentence without its documentation fails here."""
import os, re, subprocess, sys

root = sys.argv[1]
doc = open(os.path.join(root, "docs/api.md")).read()
faults = []

for script in ("api-actions", "api-codes"):
    begin = re.search(r"<!-- made by scripts/%s\b[^>]*-->\n" % script, doc)
    end = doc.find("<!-- end of scripts/%s -->" % script)
    if not begin or end < 0:
        faults.append("docs/api.md has no block made by scripts/%s" % script)
        continue
    written = doc[begin.end():end]
    made = subprocess.run([os.path.join(root, "scripts", script), root], capture_output=True, text=True, check=True).stdout
    if written != made:
        faults.append("the block of scripts/%s in docs/api.md is not what the script makes now: run it and paste its output" % script)

dispatch = open(os.path.join(root, "daemon/api/dispatch.cpp")).read()
dispatched = set(re.findall(r'ACTION(?:_TEXT)?\("(\w+)"', dispatch))
if len(dispatched) < 10:
    faults.append("read only %d actions from daemon/api/dispatch.cpp: has its table changed form?" % len(dispatched))
section = doc[doc.index("### Actions"):doc.index("### Choices made for the actions")]
documented = set(re.findall(r"^\| `(\w+)` \|", section, re.M))
for a in sorted(dispatched - documented):
    faults.append("the daemon's action %s has no row in docs/api.md's table of actions" % a)
for a in sorted(documented - dispatched):
    faults.append("docs/api.md documents an action the daemon does not have: %s" % a)

cgi = open(os.path.join(root, "cgi/dtv/dtv_api.cpp")).read()
forwarded = set(re.findall(r'^\s*\{"(\w+)",\s*(?:true|false),\s*Who::', cgi, re.M))
for a in sorted(forwarded - dispatched):
    faults.append("dtv.cgi forwards an action the daemon does not have: %s" % a)

for f in faults:
    print("FAULT: " + f)
print("%d actions dispatched, %d documented; %d faults" % (len(dispatched), len(documented), len(faults)))
sys.exit(1 if faults else 0)
