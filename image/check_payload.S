// A stand-in payload for the build's check link: an empty frame slot and its size word.
    .section .zimg.payload, "a"
    .long 0
