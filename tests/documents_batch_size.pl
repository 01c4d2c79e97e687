#!/usr/bin/perl
# Fails when a document names another batch size than the code's.
#
#   perl documents_batch_size.pl BATCH README MANUAL GUIDE
#
# BATCH is FRAMES_PER_FLUSH of the Linux build (src/platform.h), MANUAL the
# manual page as CMake made it. Every place where a document gives the
# batch in one of the forms below must give BATCH, or what follows from it:
# "batches of 500", "up to 500", "500 frames of 4 KiB", "once for 500
# frames", the last frame of each batch ("499 or 999") and the room of a
# batch of .part files ("about 2 MiB"). The README and the manual page must
# name "batches of BATCH" at least once, so that a rewording that leaves
# none of the forms is noticed too.
use strict;
use warnings;

my ($batch, @documents) = @ARGV;
@documents == 3 && $batch =~ /^[1-9][0-9]*$/
  or die "usage: documents_batch_size.pl BATCH README MANUAL GUIDE\n";
my @lasts;
for (my $last = $batch - 1; $last < 999; $last += $batch) {
  push @lasts, $last;
}
my %expected = (
  'batches of N'         => [qr/\bbatch(?:es)? of ([0-9]+)\b/, $batch],
  'up to N'              => [qr/\bup to ([0-9]+)\b/, $batch],
  'N frames of 4 KiB'    => [qr/\b([0-9]+) frames of 4 KiB/, $batch],
  'once for N frames'    => [qr/\bonce for ([0-9]+) frames/, $batch],
  'each batch\'s last frame' => [qr/\b((?:[0-9]+, )*[0-9]+) or 999\b/, join(', ', @lasts)],
  'about N MiB'          => [qr/\babout ([0-9]+) MiB/, int(($batch * 4 + 512) / 1024)],
);
my $failed = 0;
for my $i (0 .. $#documents) {
  my $path = $documents[$i];
  open(my $in, '<', $path) or die "documents_batch_size: cannot read $path: $!\n";
  my $text = do { local $/; <$in> };
  close($in) or die "documents_batch_size: cannot read $path: $!\n";
  $text =~ s/\s+/ /g;  # a phrase may be broken across lines
  my $named = 0;
  for my $form (sort keys %expected) {
    my ($pattern, $want) = @{$expected{$form}};
    while ($text =~ /$pattern/g) {
      my $got = $1;
      $named = 1 if $form eq 'batches of N' && $got eq $want;
      next if $got eq $want;
      print "$path: \"$&\" ($form) should give $want, FRAMES_PER_FLUSH being $batch\n";
      $failed = 1;
    }
  }
  if ($i < 2 && !$named) {
    print "$path: names no \"batches of $batch\"\n";
    $failed = 1;
  }
}
print "the documents name batches of $batch\n" unless $failed;
exit $failed;
