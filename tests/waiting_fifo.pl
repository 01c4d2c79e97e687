#!/usr/bin/perl
# waiting_fifo.pl FIFO CONTROL
# Makes FIFO, fills its buffer and holds it open, for a test that cannot do
# so itself: a Windows test under Wine, which runs this through /bin/sh. A
# program that then writes into the FIFO waits in its write. Driven through
# files in the folder CONTROL:
#   CONTROL/filled  written once the FIFO is full: the count of filler bytes
#   CONTROL/drain   made by the test: read the FIFO until its writers close it
#   CONTROL/out     then holds what was read after the filler; the FIFO is
#                   gone by then (Wine cannot remove one)
# Every wait is bounded, so that nothing outlives a test that failed.
use strict;
use warnings;
use Fcntl;
use POSIX qw(mkfifo);

my ($fifo, $control) = @ARGV;

sub write_file {
    my ($name, $content) = @_;
    open(my $file, '>', "$name.tmp") or die "$name.tmp: $!";
    binmode($file);
    print $file $content;
    close($file) or die "$name.tmp: $!";
    rename("$name.tmp", $name) or die "$name: $!";
}

mkfifo($fifo, 0666) or die "mkfifo $fifo: $!";
sysopen(my $reader, $fifo, O_RDONLY | O_NONBLOCK) or die "$fifo: $!";
sysopen(my $writer, $fifo, O_WRONLY | O_NONBLOCK) or die "$fifo: $!";
my $filled = 0;
while (defined(my $put = syswrite($writer, 'f' x 4096))) {
    $filled += $put;
}
write_file("$control/filled", "$filled\n");

for (my $waited = 0; !-e "$control/drain"; ++$waited) {
    if ($waited > 6000) {    # a minute
        unlink($fifo);
        exit 1;
    }
    select(undef, undef, undef, 0.01);
}
close($writer);    # the writers' close now ends the data
my $data = '';
my $deadline = time + 60;
while (time < $deadline) {
    my $ready = '';
    vec($ready, fileno($reader), 1) = 1;
    next unless select($ready, undef, undef, 1) > 0;
    my $got = sysread($reader, my $chunk, 65536);
    if (!defined $got) {
        next if $!{EAGAIN} || $!{EINTR};
        last;
    }
    last if $got == 0;
    $data .= $chunk;
}
unlink($fifo);
write_file("$control/out", substr($data, $filled));
