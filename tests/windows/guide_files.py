"""Prints, one a line, the files doc/deploying.md tells the administrator to
put into a route's folder: the names in backquotes (a file name with an
extension, no path) in the sentence that follows the mark
<!-- files ROUTE --> in the guide, up to its first full stop.

    guide_files.py GUIDE ROUTE
"""
import re
import sys

guide, route = sys.argv[1], sys.argv[2]
text = open(guide, encoding="utf-8").read()
mark = "<!-- files %s -->" % route
if text.count(mark) != 1:
    sys.exit("guide_files: %s holds %d marks %s" % (guide, text.count(mark), mark))
sentence = re.split(r"\.(?:\s|$)", text.split(mark, 1)[1], maxsplit=1)[0]
names = re.findall(r"`([A-Za-z0-9_-]+\.(?:exe|cmd|xml|ps1|msi))`", sentence)
if not names:
    sys.exit("guide_files: no file named after %s" % mark)
print("\n".join(dict.fromkeys(names)))
