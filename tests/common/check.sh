# shellcheck shell=bash
# Sourced: the frames of a folder, compared with the two images a trial
# exports: this run's (new.img) and the earlier export's (earlier.img).
#   check_images DIR SAMPLE_IMAGE
#                   DIR/new.img and DIR/earlier.img, whose frames all differ
#   check_folder DIR FOLDER IMAGES
#                   reads FOLDER whole and compares every frame file byte
#                   for byte with both images in IMAGES (the folder of
#                   check_images); sets new earlier absent damaged parts and
#                   notes each kind of damage. Only frame files, their
#                   .part files and an empty ramka.part (the room that the
#                   tool holds on FAT for a batch's first rename) may be in
#                   the folder: anything else is damage
#   check_promises START END
#                   notes what breaks the promises, for a run that START
#                   (empty, over an earlier export) and END (midrun: cut or
#                   pulled while it ran; exit0: after it had exited with 0):
#                   into an empty folder no earlier frame, over an earlier
#                   export none absent, after exit 0 all 1000 this run's
#   check_disk DIR IMAGE FS START END
#                   the whole check of a disk image as a restart sees it:
#                   disk_check (fsck, replay and repair where needed), then
#                   the folder frames read and compared, then the promises;
#                   false if the folder could not be read
# check_folder runs SAMPLE_IMAGE, and check_disk compares with the images,
# that check_images was given.
# Needs rc.sh and disk.sh.

check_images() {
  local dir=$1 lead=8 record=$((8 + 4096))
  check_sample_image=$2 check_images_dir=$dir
  # The earlier export's image is one of 1001 records without its first,
  # so that its frame N is frame N+1 of the other.
  "$2" make "$dir/new.img" >/dev/null
  "$2" make "$dir/shifted.img" 1001 >/dev/null
  { head -c $lead "$dir/shifted.img" && tail -c +$((lead + record + 1)) "$dir/shifted.img"; } >"$dir/earlier.img"
  rm "$dir/shifted.img"
  [ "$(stat -c %s "$dir/earlier.img")" -eq "$(stat -c %s "$dir/new.img")" ] || fail "the earlier image came out of the wrong size"
}

check_folder() {
  local dir=$1 folder=$2 images=$3 type size name n image rc line damage names
  declare -A frame_size=() entry=() bad_new=() bad_earlier=() damage_of=()
  new=0 earlier=0 absent=0 damaged=0 parts=0
  if [ ! -d "$folder" ]; then
    note "the folder is gone"
    damaged=1000
    return
  fi
  # A listing that fails before its end (a read error) would leave entries
  # out.
  if ! find "$folder" -mindepth 1 -maxdepth 1 -printf '%y %s %f\0' >"$dir/listing" 2>>"$dir/log"; then
    note "the folder cannot be listed whole"
    damaged=1000
    return
  fi
  while IFS=' ' read -r -d '' type size name; do
    entry[$name]=1
    if [[ $type == f && $name =~ ^ramka[0-9]{3}\.bin$ ]]; then
      frame_size[$name]=$size
    elif [[ $type == f && $name =~ ^ramka[0-9]{3}\.bin\.part$ ]]; then
      parts=$((parts + 1))
    elif [[ $type == f && $name == ramka.part && $size == 0 ]]; then
      : # the empty file that holds a FAT batch's room for its first rename
    else
      damaged=$((damaged + 1))
      note "an entry that is no frame file: '$name' (type $type)"
    fi
  done <"$dir/listing"
  # sample_image compares each frame file byte for byte with the frame that
  # an export of the image must give, and names those that differ.
  for image in new earlier; do
    rc=0
    timeout 300 "$check_sample_image" check "$images/$image.img" "$folder" >"$dir/check-$image.txt" || rc=$?
    [ $rc -le 1 ] || {
      note "sample_image check failed ($rc)"
      damaged=1000
      return
    }
    while IFS= read -r line; do
      [[ $line =~ ^(ramka[0-9]{3}\.bin):\  ]] || continue
      if [ $image = new ]; then bad_new[${BASH_REMATCH[1]}]=1; else bad_earlier[${BASH_REMATCH[1]}]=1; fi
    done <"$dir/check-$image.txt"
  done
  for n in $(seq 0 999); do
    printf -v name 'ramka%03d.bin' "$n"
    if [ -z "${frame_size[$name]:-}" ]; then
      [ -n "${entry[$name]:-}" ] || absent=$((absent + 1))  # else counted above
    elif [ -z "${bad_new[$name]:-}" ]; then
      if [ -z "${bad_earlier[$name]:-}" ]; then
        note "$name matches both images: the test's images are wrong"
        damaged=$((damaged + 1))
      else
        new=$((new + 1))
      fi
    elif [ -z "${bad_earlier[$name]:-}" ]; then
      earlier=$((earlier + 1))
    else
      damaged=$((damaged + 1))
      if [ "${frame_size[$name]}" -ne 4096 ]; then
        damage="of ${frame_size[$name]} bytes"
      else
        damage="of 4096 bytes that are neither image's frame"
      fi
      damage_of[$damage]+=" $name"
    fi
  done
  # One line for each kind of damage, naming the first frames and the last.
  for damage in "${!damage_of[@]}"; do
    read -r -a names <<<"${damage_of[$damage]}"
    if [ ${#names[@]} -le 4 ]; then
      note "${#names[@]} frame files $damage: ${names[*]}"
    else
      note "${#names[@]} frame files $damage: ${names[*]:0:3} ... ${names[-1]}"
    fi
  done
}

check_promises() {
  case $1 in
  empty) [ "$earlier" -eq 0 ] || note "$earlier frames of the earlier image in a folder that had none" ;;
  over) [ "$absent" -eq 0 ] || note "$absent frames absent that the earlier export had made durable" ;;
  *) fail "unknown start '$1'" ;;
  esac
  case $2 in
  exit0) [ "$new" -eq 1000 ] || note "only $new of 1000 frames are this run's after exit 0" ;;
  midrun) ;;
  *) fail "unknown end '$2'" ;;
  esac
}

check_disk() {
  local dir=$1 image=$2 fs=$3 start=$4 end=$5
  disk_check "$dir" "$image" "$fs" "$end"
  disk_open "$dir" "$image" "$fs" frames || return 1
  check_folder "$dir" "$disk_folder" "$check_images_dir"
  disk_close
  check_promises "$start" "$end"
}
