#!/bin/bash
# The value of these variables points to the mount point of onboard flash:
# BOOTDIR ---> /boot
# ROOTDIR ---> /

# Only ever the restored system: an unset or empty ROOTDIR would leave us in
# the current directory, and "/" is the installer's own system.
if [ -z "${ROOTDIR}" ] || [ "$(cd -- "${ROOTDIR}" 2>/dev/null && pwd -P)" = "/" ]; then
    echo "cleanup: refusing to clean \"${ROOTDIR}\": not the restored system." >&2
    exit 1
fi

# Empties a file of the restored system, never one that a link points to.
empty_file() {
    if [ -f "$1" ] && [ ! -L "$1" ]; then
        : >"$1"
    fi
}

clean_rootfs() {
    (
        cd -- "$1" || exit 1

        # A new machine id on first start gives the system new MAC addresses.
        empty_file etc/machine-id
        if [ -f var/lib/dbus/machine-id ] && [ ! -L var/lib/dbus/machine-id ]; then
            rm -f var/lib/dbus/machine-id
            ln -s /etc/machine-id var/lib/dbus/machine-id
        fi

        rm -f etc/pointercal etc/fs.resized etc/corvane-release root/running-state-file etc/firstuse
        rm -f var/cache/apt/archives/lock var/lib/dpkg/lock var/lib/dpkg/lock-frontend
        rm -f var/cache/apt/archives/*.deb

        empty_file etc/udev/rules.d/70-persistent-net.rules

        if [ -d var/log/journal ]; then
            find var/log/journal -mindepth 1 -delete
        fi

        if [ -d ./tmp ]; then
            find ./tmp -exec rm -rf {} +
        fi
        mkdir -p ./tmp
        chmod 1777 ./tmp

        if [ -d ./var/lib/apt/lists ]; then
            apt_uid=$(awk -F: '$1 == "_apt" { print $3; exit }' ./etc/passwd 2>/dev/null)
            if [ -n "$apt_uid" ]; then
                chown -R "$apt_uid":0 ./var/lib/apt/lists
                if [ -d ./var/cache/apt/archives/partial ]; then
                    chown -R "$apt_uid":0 ./var/cache/apt/archives/partial
                fi
            fi
        fi

        for dir in var/log var/tmp; do
            if [ -d "$dir" ]; then
                find "$dir" -type f -delete
            fi
        done

        find . -xdev -type f -name .bash_history -exec cp /dev/null {} \;

        if [ -e var/lib/systemd ]; then
            touch var/lib/systemd/clock
        fi
        if [ -e var/lib/private/systemd/timesync ]; then
            touch var/lib/private/systemd/timesync/clock
        fi

        if [ -d var/lib/NetworkManager/ ]; then
            rm -f var/lib/NetworkManager/dhclient* var/lib/NetworkManager/secret_key \
                var/lib/NetworkManager/timestamps
        fi

        if [ -d dev ]; then
            find dev -mindepth 1 ! -type d -delete
        fi
    )
}

clean_rootfs "${ROOTDIR}"
echo "${ROOTDIR}" >"${TMPDIR:-/tmp}/cleanup_rootfs_done"
echo "done."
