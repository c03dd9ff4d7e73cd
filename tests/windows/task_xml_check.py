"""Checks the scheduled task's definition for what the deployment guide says
it does; Wine's schtasks takes it, but keeps little of it.

    task_xml_check.py uvcflags-task.xml
"""
import sys
import xml.etree.ElementTree as ET

NS = {"t": "http://schemas.microsoft.com/windows/2004/02/mit/task"}
failures = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: {got!r}, expected {want!r}")


def text(root, path):
    node = root.find(path, NS)
    return None if node is None else (node.text or "").strip()


root = ET.parse(sys.argv[1]).getroot()
expect("root", root.tag, "{%s}Task" % NS["t"])
expect("version", root.get("version"), "1.2")
expect("triggers", [child.tag.split("}")[1] for child in root.find("t:Triggers", NS)],
       ["BootTrigger", "EventTrigger"])

# The event query is XML of its own, escaped in the definition.
query = ET.fromstring(text(root, "t:Triggers/t:EventTrigger/t:Subscription"))
select = query.find("Query/Select")
expect("the event log queried", select is not None and select.get("Path"), "System")
expect("the event selected", select is not None and select.text,
       "*[System[Provider[@Name='Microsoft-Windows-UserPnp'] and EventID=20001]]")

expect("account", text(root, "t:Principals/t:Principal/t:UserId"), "S-1-5-18")
expect("run level", text(root, "t:Principals/t:Principal/t:RunLevel"), "HighestAvailable")
expect("principal", root.find("t:Principals/t:Principal", NS).get("id"),
       root.find("t:Actions", NS).get("Context"))
# Several events arrive for one camera: a run that starts while one runs is
# queued behind it, so a driver key written after the first walk passed it
# still gets its run; none is dropped and none runs beside another.
expect("multiple instances", text(root, "t:Settings/t:MultipleInstancesPolicy"), "Queue")
expect("on battery", text(root, "t:Settings/t:DisallowStartIfOnBatteries"), "false")
expect("battery stop", text(root, "t:Settings/t:StopIfGoingOnBatteries"), "false")
# run.cmd, which writes the event line, in the folder the installers fill;
# cmd.exe by its full path and without the registry's AutoRun command; the
# outer quotes are the ones cmd /c strips.
expect("program", text(root, "t:Actions/t:Exec/t:Command"), r"%SystemRoot%\System32\cmd.exe")
expect("arguments", text(root, "t:Actions/t:Exec/t:Arguments"),
       r'/d /c ""%ProgramFiles%\uvcflags\run.cmd" task"')

for failure in failures:
    print(f"{sys.argv[1]}: {failure}")
sys.exit(1 if failures else 0)
