{
  "statement": "{\"kind\":\"game-release\",\"platform\":\"linux\",\"version\":\"1.0\",\"sha256\":\"2cc034e6e156dfc0d9eb6cbedd31ca84c8855a3fa909a5f8797b0bb0ed56c08b\",\"size\":313,\"published_at\":1797545849,\"expires_at\":1802729849}",
  "signature": "eckYJia7HrbOJ1l+aJFxH1RvIV7RElm5p6t9ggOCr86Cphk8g0s6alloTNHTGOgcS8/d3epOb6gD3KIA446LAw=="
}
