# SPDX-FileCopyrightText: 2026 The Nimbrel authors
# SPDX-License-Identifier: MIT
# Sourced: pkg_config_flags DIR prints what nimbrel.pc in DIR gives to
# compile and link, with each directory resolved, as the compiler reads it
# (nimbrel.pc finds its prefix from where it is, through "..").
pkg_config_flags() {
  local flag flags=()
  for flag in $(PKG_CONFIG_PATH="$1" pkg-config --cflags --libs nimbrel); do
    case $flag in
      -I* | -L*) flags+=("${flag:0:2}$(realpath -m "${flag:2}")") ;;
      *) flags+=("$flag") ;;
    esac
  done
  echo "${flags[*]}"
}
