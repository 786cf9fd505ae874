------------------------------------------------------------------------
-- Version: 0.2
------------------------------------------------------------------------

create table if not exists market_types (
  id smallserial primary key,
  name varchar NOT NULL UNIQUE
);

create table if not exists sports (
  id smallserial primary key,
  bf_id varchar NOT NULL UNIQUE,
  name varchar NOT NULL UNIQUE
);

create table if not exists wallets (
  id smallserial primary key,
  bf_id varchar NOT NULL UNIQUE,
  liability double precision NOT NULL DEFAULT 0,
  available double precision NOT NULL DEFAULT 0,
  update_time timestamp(0),
  requested boolean,
  min_liability double precision,
  min_available double precision
);

create table if not exists bots (
  id smallserial primary key,
  name varchar NOT NULL,
  sport smallint NOT NULL REFERENCES sports,
  market_type smallint NOT NULL REFERENCES market_types,
  wallet smallint NOT NULL REFERENCES wallets,
  bets_per_event smallint NOT NULL DEFAULT 1,
  pending_events integer,
  liability double precision,
  events_ahead integer,
  run_interval integer NOT NULL DEFAULT 0,
  update_time timestamp(0),
  claimed_by varchar,
  beat_at timestamptz,
  EventsSelectWindow integer NOT NULL DEFAULT 12,
  OrdersCleanupDelay integer NOT NULL DEFAULT 12,
  OrderRepeatDelay integer NOT NULL DEFAULT 60,
  UNIQUE (name, sport, market_type, wallet)
);

create table if not exists bot_params (
  bot smallint REFERENCES bots NOT NULL,
  runner_idx smallint NOT NULL,
  bet_side boolean NOT NULL,
  bet_odds real NOT NULL,
  bets smallint NOT NULL DEFAULT 1,
  PRIMARY KEY (bot, runner_idx, bet_side, bet_odds)
);

create table if not exists events (
  id serial primary key,
  bf_id varchar NOT NULL UNIQUE,
  sport smallint REFERENCES sports NOT NULL,
  name varchar NOT NULL,
  shedu_time timestamp(0) NOT NULL,
  inplay boolean NOT NULL DEFAULT TRUE
);

CREATE INDEX IF NOT EXISTS events_shedu_time_idx ON events (shedu_time);
CREATE INDEX IF NOT EXISTS events_bf_id_idx ON events (bf_id);

create table if not exists runners (
  bf_id integer primary key,
  name varchar NOT NULL
);

CREATE SEQUENCE orders_bf_id_seq
  INCREMENT 1
  MINVALUE 1
  MAXVALUE 9223372036854775807
  START 1
  CACHE 1
  CYCLE;

create table if not exists orders (
  bf_id varchar primary key DEFAULT 'new_'||to_char(nextval('orders_bf_id_seq'),'FM0999999999999'),
  event integer REFERENCES events NOT NULL,
  runner integer REFERENCES runners NOT NULL,
  bot smallint REFERENCES bots NOT NULL,
  bet_side boolean,
  bet_odds real,
  bet_size double precision,
  profit double precision,
  match_time timestamp(0),
  market varchar
);

CREATE INDEX IF NOT EXISTS orders_event_idx ON orders (event);

create table if not exists bet_errors (
  event integer REFERENCES events NOT NULL,
  runner integer REFERENCES runners NOT NULL,
  bot smallint REFERENCES bots NOT NULL,
  error_time timestamp(0),
  error_msg varchar
);

-- Shares the funds above the reserve of the wallet among those of its bots that wait for events
-- and hold no allocation, in proportion to the bets they need. The funds are counted in bets of
-- one stake, but a bot is allotted events, and its round lays bets_per_event bets on each: so each
-- share of bets is cut to whole events of the bot's own bets, and what the cuts leave is handed
-- out an event at a time, in the order of the ids, while one more event fits; never more bets than
-- the funds allow. The waiting bots are read once and locked before anything is summed: the demand
-- and the bots it is shared among are the same rows, whatever other sessions commit meanwhile. The
-- lock is the one the updates below take anyway, in the order of the ids. A bot whose row another
-- session holds (a process frozen inside its cycle, an operator's open transaction) is not waited
-- for: it is left for the next balance, its demand counting for nothing in this one, so that one
-- held row never holds the wallet and every other bot of it. A balance or a setting of the wallet
-- that is not a finite number (NaN, an infinity) counts no funds: the write stands, and nothing is
-- shared. Runs at every write of the balance.
CREATE OR REPLACE FUNCTION go() RETURNS trigger AS '
DECLARE
  -- The most that events_ahead holds; whatever lies beyond is never written.
  most_events CONSTANT numeric := 2147483647;
  bank numeric;
  spendable numeric;
  unit numeric;
  stake numeric;
  bets numeric;
  demand numeric := 0;
  remainder numeric;
  fitting numeric;
  rounds numeric;
  ids smallint[] := ARRAY[]::smallint[];
  pending numeric[] := ARRAY[]::numeric[];
  sizes numeric[] := ARRAY[]::numeric[];
  allotted numeric[] := ARRAY[]::numeric[];
  n integer;
  b record;
BEGIN
  IF NEW.available IS NULL OR NEW.available <= 0 THEN
    RETURN NULL;
  END IF;
  -- A value that is not a finite number counts no funds: reckoned with, it would make every sum
  -- below one too, and the hand-out of what the cuts leave would never end. A NULL is none.
  IF ARRAY[NEW.available, NEW.liability, NEW.min_liability, NEW.min_available]
       && ARRAY[''NaN'', ''Infinity'', ''-Infinity'']::double precision[] THEN
    RETURN NULL;
  END IF;
  bank := NEW.available + NEW.liability;
  spendable := NEW.available - bank * NEW.min_available;
  IF spendable <= 0 THEN
    RETURN NULL;
  END IF;
  unit := bank * NEW.min_liability;
  -- The stake is the unit cut at the first precision that leaves something to bet.
  stake := trunc(unit, 0);
  IF stake = 0 THEN
    stake := trunc(unit, 1);
  END IF;
  IF stake = 0 THEN
    stake := trunc(unit, 2);
  END IF;
  IF stake = 0 THEN
    stake := trunc(unit, 3);
  END IF;
  IF stake = 0 THEN
    RETURN NULL;
  END IF;
  -- A bot that places no bets needs none: it counts for nothing in the demand and gets no events.
  FOR b IN SELECT id, pending_events, bets_per_event
             FROM bots
             WHERE wallet = NEW.id AND pending_events > 0 AND events_ahead = 0
             ORDER BY id
             FOR NO KEY UPDATE SKIP LOCKED
  LOOP
    ids := ids || b.id;
    pending := pending || b.pending_events::numeric;
    sizes := sizes || GREATEST(b.bets_per_event, 0)::numeric;
    demand := demand + b.pending_events::numeric * GREATEST(b.bets_per_event, 0);
  END LOOP;
  IF demand = 0 THEN
    RETURN NULL;
  END IF;
  n := array_length(ids, 1);
  -- Funds or a stake that cannot be counted give nobody anything, though the stake is written.
  bets := GREATEST(COALESCE(trunc(spendable / stake), 0), 0);
  remainder := bets;
  FOR i IN 1..n LOOP
    -- The share of bets is bets x pending x size / demand; whole events of the size are its
    -- integer quotient by the size.
    allotted := allotted || CASE WHEN sizes[i] > 0 THEN div(bets * pending[i], demand) ELSE 0 END;
    remainder := remainder - allotted[i] * sizes[i];
  END LOOP;
  -- Each cut leaves less than one event of its bot, so a few rounds hand out the rest: as many
  -- whole rounds of one event to every bot that fits as fit, then one round in id order, which
  -- leaves at least one of those bots no longer fitting.
  LOOP
    fitting := 0;
    FOR i IN 1..n LOOP
      IF sizes[i] > 0 AND sizes[i] <= remainder THEN
        fitting := fitting + sizes[i];
      END IF;
    END LOOP;
    EXIT WHEN fitting = 0;
    IF remainder >= fitting THEN
      rounds := div(remainder, fitting);
      FOR i IN 1..n LOOP
        IF sizes[i] > 0 AND sizes[i] <= remainder THEN
          allotted[i] := allotted[i] + rounds;
        END IF;
      END LOOP;
      remainder := remainder - rounds * fitting;
    ELSE
      FOR i IN 1..n LOOP
        IF sizes[i] > 0 AND sizes[i] <= remainder THEN
          allotted[i] := allotted[i] + 1;
          remainder := remainder - sizes[i];
        END IF;
      END LOOP;
    END IF;
  END LOOP;
  FOR i IN 1..n LOOP
    UPDATE bots SET liability = stake, events_ahead = LEAST(allotted[i], most_events)
      WHERE id = ids[i];
  END LOOP;
  RETURN NULL;
END;
' LANGUAGE plpgsql;

-- A written events_ahead above 0 is an increment of the stored allocation and is taken off the
-- events still pending; anything else clears the allocation. Every write of a bot row by the
-- program names events_ahead (it writes the row back whole, as it read it), so bets_per_event is
-- kept as stored: a parameter row changed since the read keeps its count, which
-- update_bets_per_event() writes without naming events_ahead.
CREATE OR REPLACE FUNCTION bot_go() RETURNS trigger AS '
BEGIN
  NEW.bets_per_event := OLD.bets_per_event;
  IF NEW.events_ahead > 0 THEN
    NEW.pending_events := GREATEST(0, OLD.pending_events - NEW.events_ahead);
    NEW.events_ahead := OLD.events_ahead + NEW.events_ahead;
  ELSE
    NEW.events_ahead := 0;
  END IF;
  RETURN NEW;
END;
' LANGUAGE plpgsql;

-- Keeps bots.bets_per_event at the largest sum, over the runner positions of the bot, of the bets
-- the bot lays: a row of 0 bets or fewer, or at odds of 1 or below, lays nothing (the bot skips it)
-- and counts for nothing, so that it never lowers the count of the bets laid beside it. A row moved
-- to another bot changes both bots, taken in the order of their ids as go() takes them, so that a
-- move never deadlocks with another move or with a session that locks bots in that order. A bot
-- left without rows places no bets.
CREATE OR REPLACE FUNCTION update_bets_per_event() RETURNS trigger AS '
DECLARE
  botids smallint[];
  botid smallint;
BEGIN
  IF TG_OP = ''DELETE'' THEN
    botids := ARRAY[OLD.bot];
  ELSIF TG_OP = ''UPDATE'' AND OLD.bot <> NEW.bot THEN
    botids := ARRAY[LEAST(OLD.bot, NEW.bot), GREATEST(OLD.bot, NEW.bot)];
  ELSE
    botids := ARRAY[NEW.bot];
  END IF;
  FOREACH botid IN ARRAY botids
  LOOP
    UPDATE bots SET bets_per_event = COALESCE(
        (SELECT max(position_bets)
           FROM (SELECT sum(CASE WHEN bets > 0 AND bet_odds > 1 THEN bets ELSE 0 END)
                          AS position_bets
                   FROM bot_params
                   WHERE bot = botid
                   GROUP BY bot, runner_idx) AS positions),
        0)
      WHERE id = botid;
  END LOOP;
  RETURN NULL;
END;
' LANGUAGE plpgsql;

-- The events among in_events_bf_ids (exchange ids separated by commas) on which the bot has
-- orders in any state.
CREATE OR REPLACE FUNCTION get_bot_orders(in_bot integer, in_events_bf_ids varchar)
  RETURNS TABLE (event integer, bf_id varchar) AS '
  SELECT DISTINCT e.id, e.bf_id
    FROM orders o
    JOIN events e ON e.id = o.event
    WHERE o.bot = in_bot
      AND e.bf_id = ANY (string_to_array(in_events_bf_ids, '',''))
    ORDER BY e.bf_id;
' LANGUAGE SQL STABLE STRICT;

CREATE TRIGGER after_update_wallet AFTER UPDATE OF available ON wallets
  FOR EACH ROW EXECUTE PROCEDURE go();

CREATE TRIGGER before_update_bot BEFORE UPDATE OF events_ahead ON bots
  FOR EACH ROW EXECUTE PROCEDURE bot_go();

CREATE TRIGGER after_insert_bot_params AFTER INSERT ON bot_params
  FOR EACH ROW EXECUTE PROCEDURE update_bets_per_event();

CREATE TRIGGER after_update_bot_params AFTER UPDATE ON bot_params
  FOR EACH ROW EXECUTE PROCEDURE update_bets_per_event();

CREATE TRIGGER after_delete_bot_params AFTER DELETE ON bot_params
  FOR EACH ROW EXECUTE PROCEDURE update_bets_per_event();

insert into market_types (name) values
  ('MATCH_ODDS'),
  ('OVER_UNDER_05'),
  ('OVER_UNDER_15'),
  ('OVER_UNDER_25'),
  ('OVER_UNDER_35'),
  ('OVER_UNDER_45'),
  ('OVER_UNDER_55'),
  ('OVER_UNDER_65'),
  ('OVER_UNDER_75'),
  ('OVER_UNDER_85'),
  ('WIN'),
  ('OTHER_PLACE');

insert into sports (bf_id, name) values
  ('1', 'Soccer'),
  ('2', 'Tennis'),
  ('3', 'Golf'),
  ('4', 'Cricket'),
  ('5', 'Rugby Union'),
  ('6', 'Boxing'),
  ('7', 'Horse Racing'),
  ('8', 'Motor Sport'),
  ('10', 'Special Bets'),
  ('11', 'Cycling'),
  ('1477', 'Rugby League'),
  ('3503', 'Darts'),
  ('3988', 'Athletics'),
  ('4339', 'Greyhound Racing'),
  ('6231', 'Financial Bets'),
  ('6422', 'Snooker'),
  ('6423', 'American Football'),
  ('7511', 'Baseball'),
  ('7522', 'Basketball'),
  ('7523', 'Hockey'),
  ('136332', 'Chess'),
  ('315220', 'Poker'),
  ('468328', 'Handball'),
  ('620576', 'Swimming'),
  ('998917', 'Volleyball'),
  ('2152880', 'Gaelic Games'),
  ('2378961', 'Politics'),
  ('26420387', 'Mixed Martial Arts');

insert into wallets (bf_id, min_liability, min_available) values
  ('UK', 0.001, 0.1),
  ('AUSTRALIAN', 0.001, 0.1);

-- Bots are referred to by id (bot_params below, the command line): new rows go at the end.
insert into bots (wallet, sport, name, market_type) values
  (1, 1, '1Soccer_OVER_UNDER_15', (select id from market_types where name = 'OVER_UNDER_15')),
  (1, 1, '1Soccer_OVER_UNDER_25', (select id from market_types where name = 'OVER_UNDER_25')),
  (1, 1, '1Soccer_OVER_UNDER_35', (select id from market_types where name = 'OVER_UNDER_35')),
  (1, 1, '1Soccer_OVER_UNDER_45', (select id from market_types where name = 'OVER_UNDER_45')),
  (1, 1, '1Soccer_OVER_UNDER_05', (select id from market_types where name = 'OVER_UNDER_05')),
  (1, 1, '1Soccer_MATCH_ODDS', (select id from market_types where name = 'MATCH_ODDS')),
  (1, 2, '1Tennis_MATCH_ODDS', (select id from market_types where name = 'MATCH_ODDS'));

insert into bot_params (bot, runner_idx, bet_side, bet_odds) values
  (1, 0, false, 1.01),
  (1, 1, false, 1.01),
  (2, 0, false, 1.01),
  (2, 1, false, 1.01),
  (5, 0, false, 1.01),
  (5, 1, false, 1.01);
