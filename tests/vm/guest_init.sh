#!/bin/busybox sh
# The guest's first process (/init of the initramfs that run_vm_tests.py
# builds): mounts the kernel's file systems, loads the USB serial modules, then
# runs the host's commands from the control line until the host powers it off.
#
# Control protocol, one command a line from the host: "ID BASE64-OF-COMMAND".
# The command's output goes to the control line as it comes, followed by
# "\036END ID EXIT-CODE"; the record separator keeps the marker apart from
# output that does not end its last line.

/bin/busybox mkdir -p /bin /proc /sys /dev /tmp
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp

say() { echo "vm-guest: $*" >/dev/console; }

# The modules in the order the host wrote them (each needs the ones before it), one a line
# with its parameters: the 8250 drivers are built into the kernel, the USB ones are not.
while read -r module parameters; do
    insmod "/lib/modules/$module.ko" $parameters || say "module $module did not load"
done </lib/modules/order
# USB gadgets are made in configfs.
mount -t configfs configfs /sys/kernel/config

# The control line is the UART in PCI slot 6 (the host's QEMU command line puts it there).
control=
for tty in /sys/class/tty/ttyS*; do
    case $(readlink "$tty/device") in
    */0000:00:06.0) control=/dev/${tty##*/} ;;
    esac
done
if [ -z "$control" ]; then
    say "no UART in PCI slot 6 for the control line"
    poweroff -f
fi
stty -F "$control" raw -echo 115200
exec 3<>"$control"
say "control line $control"
echo "READY $(cut -d' ' -f1 /proc/uptime) $control" >&3

while IFS= read -r line <&3; do
    id=${line%% *}
    command=$(echo "${line#* }" | base64 -d)
    sh -c "$command" </dev/null >&3 2>&3
    printf '\036END %s %s\n' "$id" "$?" >&3
done
say "control line closed"
poweroff -f
